/*
 * Plays a recorded trace of calls back into a module and tells whether it answers as it did when
 * traced. replay_command reads the trace, opens the outputs and hands over to replay_trace, which
 * sets up the renderer, the host session and the providers before any call is made. From there the
 * render loop drives everything: before each block CallRunner makes the calls that are due, invoke
 * turns their traced arguments into real ones and compares the results, and Tracks notes what the
 * picture needs. End-of-sample callbacks come in through a mutex-guarded global that EndsHook sets
 * and clears. check_trace_command only reads the trace and prints a summary, without calling a
 * module.
 */
#include "tools/k3dplay/replay.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "dsound/openal/al_dsound.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "tools/k3dplay/host_session.h"
#include "tools/k3dplay/output.h"
#include "tools/k3dplay/plot.h"
#include "tools/k3dplay/scene.h"

namespace k3dplay {

namespace fs = std::filesystem;

namespace {

// What the replay keeps while it runs: the handle map and the storage arguments point into.
struct Context {
  // Entries are not removed on release. When the trace shows the same handle text again, the newer
  // replay handle takes its place.
  std::map<std::string, void*> handles;  // traced handle -> the replay's
  // A handle the trace never got from the module stands for a foreign one: this address is
  // none of the module's either.
  unsigned char foreign[64] = {};
  const Trace* trace = nullptr;
  // The key holds the map's size at insertion, so each refused buffer gets an entry of its own,
  // and map nodes do not move, so pointers handed out earlier stay valid as more are added.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<unsigned char>> blank;
  // The second value stays 0 and is passed where the trace has a non-null preference whose content
  // it did not record as an object.
  U32 preference = 0, unknown_preference = 0;
  // One descriptor serves every call and is overwritten by the next, so its address is good for a
  // single call only.
  K3DSampleInfo info{};
  // Indexed by the argument's position in the call, so two outputs of one call do not share a
  // slot; a float* parameter must be among the first eight.
  float outs[8] = {};
};

// Guards both the pointer and the vector it points to.
std::mutex ends_mutex;
std::vector<std::pair<U32, std::uint64_t>>* ends_seen = nullptr;

// The callback receives nothing but the client value, so the collector has to be reached through
// the global. With no EndsHook alive the end is dropped.
void K3D_STDCALL replay_end_of_sample(U32 user) {
  std::lock_guard lock(ends_mutex);
  if (ends_seen) ends_seen->push_back({user, khost_now_us()});
}

// Text other than "inf" and "-inf" counts as NaN. Numbers are narrowed to float here, so a traced
// result is compared at the precision the module returned it in.
float float_of(const TraceValue& v) {
  if (v.kind == TraceValue::Text) {
    if (v.text == "inf") return INFINITY;
    if (v.text == "-inf") return -INFINITY;
    return NAN;
  }
  return static_cast<float>(v.number);
}

// Null stays null, while an unknown handle becomes a non-null address, so the module takes the
// same kind of path as it would for a foreign handle.
void* handle_of(const TraceValue& v, Context& c) {
  if (v.kind == TraceValue::Null) return nullptr;
  const auto found = c.handles.find(v.text);
  return found != c.handles.end() ? found->second : c.foreign;
}

// The parameter's type alone selects the conversion. Pointer results lead into the Context or the
// trace, so both must outlive the call.
template <class T>
T argument(const TraceValue& v, Context& c, std::size_t index) {
  if constexpr (std::is_same_v<T, S32>) {
    return static_cast<S32>(std::llround(v.number));
  } else if constexpr (std::is_same_v<T, U32>) {
    // Rounding goes through a 64-bit integer, so values above the signed 32-bit range, such as
    // 4294967295, come through intact.
    return static_cast<U32>(std::llround(v.number));
  } else if constexpr (std::is_same_v<T, float>) {
    return float_of(v);
  } else if constexpr (std::is_same_v<T, void*>) {
    return handle_of(v, c);
  } else if constexpr (std::is_same_v<T, K3D_EOS_CALLBACK>) {
    // The traced callback address means nothing in this process; any non-null one is replaced by
    // the replay's own function.
    return v.kind == TraceValue::Null ? nullptr : &replay_end_of_sample;
  } else if constexpr (std::is_same_v<T, const void*>) {
    if (v.kind == TraceValue::Null) return nullptr;
    if (v.kind == TraceValue::Object) {
      c.preference = static_cast<U32>(v.fields.at("u32"));
      return &c.preference;
    }
    return &c.unknown_preference;
  } else if constexpr (std::is_same_v<T, const K3DSampleInfo*>) {
    if (v.kind == TraceValue::Null) return nullptr;
    K3DSampleInfo& i = c.info;
    i.format = static_cast<S32>(v.fields.at("format"));
    i.length = static_cast<U32>(v.fields.at("length"));
    i.rate = static_cast<U32>(v.fields.at("rate"));
    i.bits = static_cast<S32>(v.fields.at("bits"));
    i.channels = static_cast<S32>(v.fields.at("channels"));
    i.data = nullptr;
    if (v.has("pcm")) {
      // Points straight into the trace's storage without a copy, so the trace must stay alive and
      // unchanged during the replay. An id the trace does not hold throws from at().
      i.data = c.trace->pcm.at(static_cast<std::uint32_t>(v.fields.at("pcm"))).data();
    } else if (!v.data.empty()) {
      // Data the module refused was not stored; silence of its length stands in (within reason).
      const std::uint32_t n = std::min<std::uint32_t>(i.length, 64u << 20);
      // The length is capped at 64 << 20 = 67108864 bytes, so a nonsensical traced length cannot
      // ask for gigabytes.
      auto& b = c.blank[{static_cast<std::uint32_t>(c.blank.size()), n}];
      // At least one byte is kept so that data() is not null: a length of 0 still passes a real
      // pointer, as the traced call did.
      b.assign(std::max<std::uint32_t>(n, 1), 0);
      i.data = b.data();
    }
    return &c.info;
  } else if constexpr (std::is_same_v<T, float*>) {
    return v.kind == TraceValue::Null ? nullptr : &c.outs[index];
  } else {
    // The condition depends on T, so it fails only when an entry with an unhandled parameter type
    // is instantiated, not whenever the template is parsed.
    static_assert(sizeof(T) == 0, "an argument type the replay does not know");
  }
}

struct Outcome {
  bool differs = false;
  void* handle = nullptr;  // a handle result
};

// Makes one call and compares its result with the traced one. The trace must hold an argument for
// every parameter, since args[I] is not checked. A void entry can never differ.
template <class R, class... A, std::size_t... I>
Outcome invoke(R (*f)(A...), const TraceCall& call, Context& c, std::index_sequence<I...>) {
  Outcome o;
  if constexpr (std::is_void_v<R>) {
    f(argument<A>(call.args[I], c, I)...);
  } else {
    // Arguments are made in order: the descriptor and the outputs share the context.
    std::tuple<A...> args{argument<A>(call.args[I], c, I)...};
    const R r = std::apply(f, args);
    const TraceValue& traced = call.result;
    if constexpr (std::is_same_v<R, void*>) {
      o.handle = r;
      // Remembered only when both runs got a handle. If the replay got null, later calls with this
      // text use an earlier mapping or, without one, the foreign address.
      if (traced.kind == TraceValue::Text && r) c.handles[traced.text] = r;
      // Addresses vary from run to run, so only null against non-null counts as a difference.
      o.differs = (traced.kind == TraceValue::Null) != (r == nullptr);
    } else if constexpr (std::is_same_v<R, S32> || std::is_same_v<R, U32>) {
      o.differs = traced.kind != TraceValue::Number || traced.number != static_cast<double>(r);
    } else if constexpr (std::is_same_v<R, float>) {
      const float t = float_of(traced);
      // NaN is unequal to itself, so two NaN results need their own test to count as the same.
      o.differs = !(t == r || (std::isnan(t) && std::isnan(r)));
    }
  }
  return o;
}

// Deduces the parameter pack from the function pointer and supplies the indices that pair each
// parameter with its traced argument.
template <class R, class... A>
Outcome invoke(R (*f)(A...), const TraceCall& call, Context& c) {
  return invoke(f, call, c, std::index_sequence_for<A...>{});
}

using Dispatch = std::function<Outcome(const K3DClient&, const TraceCall&, Context&)>;

// One caller per module entry, built once on first use. A traced call's entry number indexes this
// table directly, so the two service lists must be expanded in the order that trace_entry_names
// follows.
const std::vector<Dispatch>& dispatch_table() {
  static const std::vector<Dispatch> table = [] {
    std::vector<Dispatch> t;
// The service lists take three macros, one per kind of item; the first two kinds produce nothing
// here.
#define K3D_REPLAY_SKIP(...)
// Captures nothing: the client comes in as a parameter, so one table serves all providers.
#define K3D_REPLAY_ENTRY(entry, member)                                   \
  t.push_back([](const K3DClient& k, const TraceCall& call, Context& c) { \
    return invoke(k.member, call, c);                                     \
  });
    K3D_AUDIO_SERVICES(K3D_REPLAY_SKIP, K3D_REPLAY_SKIP, K3D_REPLAY_ENTRY)
    K3D_SAMPLE_SERVICES(K3D_REPLAY_SKIP, K3D_REPLAY_SKIP, K3D_REPLAY_ENTRY)
#undef K3D_REPLAY_ENTRY
#undef K3D_REPLAY_SKIP
    return t;
  }();
  return table;
}

// A name that is not listed gives the number of names, which matches no valid entry, so
// comparisons against it simply fail.
int entry_index(const char* name) {
  const auto& names = trace_entry_names();
  return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
}

// What the picture shows of each traced sample: where the application last put it, whether
// it held a sample and whether it was playing.
struct Watched {
  std::string handle;
  Vec position{0, 0, 0};
  // Held lasts from a successful allocation to the release. Playing is set by start and resume,
  // and cleared by stop, end, new sample data, release or a traced status other than playing.
  bool held = false, playing = false;
};

// Follows the calls and, at each record(), adds one point per track to the render. order_ and
// r_.sources grow together in at(), so an index into one is valid for the other; nothing else may
// add sources meanwhile.
class Tracks {
 public:
  explicit Tracks(Render& r) : r_(r) {}
  // Runs after the call, since an allocation needs its outcome. Only an allocation that succeeded
  // in both the trace and the replay makes a sample known; calls on other handles leave no mark.
  void seen(const TraceCall& call, const Outcome& o) {
    const std::string& e = trace_entry_names()[static_cast<std::size_t>(call.entry)];
    const auto handle = [&](std::size_t i) -> const std::string& { return call.args.at(i).text; };
    if (e == "K3D_3D_open_listener" && call.result.kind == TraceValue::Text) {
      listener_ = call.result.text;
      return;
    }
    if (e == "K3D_allocate_3D_sample_handle") {
      if (call.result.kind == TraceValue::Text && o.handle) at(call.result.text).held = true;
      return;
    }
    // The entries handled below take their handle as the first argument; anything else is passed
    // over.
    if (call.args.empty() || call.args[0].kind != TraceValue::Text) return;
    const std::string& h = handle(0);
    if (e == "K3D_set_3D_position") {
      const Vec p{float_of(call.args[1]), float_of(call.args[2]), float_of(call.args[3])};
      if (h == listener_)
        listener_position_ = p;
      else if (known(h))
        at(h).position = p;
      return;
    }
    if (!known(h)) return;
    Watched& w = at(h);
    if (e == "K3D_start_3D_sample" || e == "K3D_resume_3D_sample") w.playing = true;
    if (e == "K3D_stop_3D_sample" || e == "K3D_end_3D_sample" || e == "K3D_set_3D_sample_data")
      w.playing = false;
    // The position and the track are kept, so a released sample still has a point at every step,
    // marked as not held.
    if (e == "K3D_release_3D_sample_handle") w.held = w.playing = false;
  }
  // A sample that runs out makes no call of its own, so a traced status query is what reveals it
  // here. This only ever clears the flag; a playing status does not set it.
  void status(const std::string& handle, U32 status) {
    if (known(handle) && (status & SAMPLE_STATE_MASK) != SAMPLE_PLAYING) at(handle).playing = false;
  }
  // The listener's point goes in first, so its count is the length every source must reach. For a
  // sample first seen before the fourth record, the listener has 4 points and the source 0: three
  // are filled in, then the current one is added, which makes 4.
  void record() {
    r_.listener.points.push_back(listener_position_);
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const Watched& w = watched_[order_[i]];
      Track& t = r_.sources[i];
      // Tracks made after the first points start where the sample first was.
      while (t.points.size() + 1 < r_.listener.points.size()) {
        t.points.push_back(w.position);
        t.held.push_back(false);
        t.playing.push_back(false);
      }
      t.points.push_back(w.position);
      t.held.push_back(w.held);
      t.playing.push_back(w.held && w.playing);
    }
  }
  std::size_t index_of(const std::string& handle) const {
    return static_cast<std::size_t>(std::find(order_.begin(), order_.end(), handle) -
                                    order_.begin());
  }

 private:
  bool known(const std::string& h) const { return watched_.count(h) != 0; }
  // Looks a sample up and, on first use, creates its state, its place in the order and its track
  // in one go, which is what keeps the indices aligned.
  Watched& at(const std::string& h) {
    if (!known(h)) {
      watched_[h].handle = h;
      order_.push_back(h);
      Track t;
      t.name = "sample " + h;
      r_.sources.push_back(std::move(t));
    }
    return watched_[h];
  }
  Render& r_;
  std::string listener_;
  Vec listener_position_{0, 0, 0};
  std::map<std::string, Watched> watched_;
  std::vector<std::string> order_;
};

}  // namespace

// An application moves the clock on and renders in steps of its own, making its calls in
// between: the largest step that all call times are multiples of (at most 50 ms) is taken as
// its step, so that the output is made in the same pieces as the application's.
unsigned replay_block_ms(const Trace& trace) {
  // Zero offsets leave the running gcd unchanged. Calls at 1000, 1020 and 1050 ms have offsets 0,
  // 20 and 50, so g is 10 and the step 10 ms.
  if (trace.calls.empty()) return 5;
  std::uint32_t g = 0;
  for (const TraceCall& c : trace.calls) g = std::gcd(g, c.ms - trace.calls.front().ms);
  // All calls share one time, so there is no step to find.
  if (g == 0) return 5;
  // Searches downward, so the first hit is the largest divisor: g = 120 gives 40, g = 100 gives
  // 50, and g = 53 has none in range and gives 1.
  for (std::uint32_t d = 50; d > 1; --d)
    if (g % d == 0) return d;
  return 1;
}

namespace {

// The layout asked for, else the one the trace's first K3D_set_3D_speaker_type set, else stereo.
Speakers traced_speakers(const Trace& trace, const std::optional<Speakers>& asked) {
  Speakers speakers = asked.value_or(Speakers::Stereo);
  if (!asked) {
    const int set_type = entry_index("K3D_set_3D_speaker_type");
    for (const TraceCall& c : trace.calls)
      if (c.entry == set_type) {
        // A type with no known layout leaves stereo in place, and the search still ends here:
        // later calls do not change the layout.
        if (auto s = speakers_of_type(static_cast<S32>(c.args[0].number))) speakers = *s;
        break;
      }
  }
  return speakers;
}

// Seconds from the first call to the last.
double traced_seconds(const Trace& trace) {
  if (trace.calls.empty()) return 0;
  const std::uint32_t first_ms = trace.calls.front().ms;
  std::uint32_t last_ms = first_ms;
  // The largest time is sought because the last call in the list need not be the latest.
  for (const TraceCall& c : trace.calls) last_ms = std::max(last_ms, c.ms);
  return (last_ms - first_ms) / 1000.0;
}

// The trace's providers by name in this module (or all of them as the one asked for).
std::vector<K3DClient> traced_providers(const Trace& trace, const std::string& provider_override) {
  // Slot k stands for the trace's provider k, the index the traced calls carry, so the order must
  // not change.
  std::vector<K3DClient> clients(trace.providers.size());
  std::vector<bool> found(trace.providers.size(), false);
  std::string known;
  for (int i = 0; i < khost_provider_count(); ++i) {
    K3DClient c;
    // A provider that cannot be resolved is passed over and is not listed in the error message
    // either.
    if (c.resolve(khost_provider_at(i)) != 0) continue;
    const std::string name = c.name();
    known += "\n  " + alias_of(name) + ": " + name;
    for (std::size_t k = 0; k < trace.providers.size(); ++k) {
      const std::string& wanted =
          provider_override.empty() ? trace.providers[k] : provider_override;
      if (names_provider(wanted, name)) {
        clients[k] = c;
        found[k] = true;
      }
    }
  }
  // Only providers that some call uses have to exist. One that is named but never called may stay
  // an empty client.
  for (const TraceCall& c : trace.calls) {
    const auto k = static_cast<std::size_t>(c.provider);
    if (!found[k])
      throw RunError("no provider \"" +
                     (provider_override.empty() ? trace.providers[k] : provider_override) +
                     "\" for line " + std::to_string(c.line) + "; the module has:" + known);
  }
  return clients;
}

// The one that took the most calls: an application asks every provider its name first.
std::size_t busiest_provider(const Trace& trace) {
  // On a tie the first provider wins. With at least one call the winner has been called, so
  // traced_providers has resolved its client.
  std::vector<std::size_t> per_provider(trace.providers.size(), 0);
  for (const TraceCall& c : trace.calls) ++per_provider[static_cast<std::size_t>(c.provider)];
  return static_cast<std::size_t>(std::max_element(per_provider.begin(), per_provider.end()) -
                                  per_provider.begin());
}

// Makes the traced calls in order, each once the replay's clock reaches its time, and keeps
// what the picture and the report need of them.
class CallRunner {
 public:
  CallRunner(const Trace& trace, const std::vector<K3DClient>& clients, ReplayResult& out,
             Tracks& tracks)
      : trace_(trace), clients_(clients), out_(out), tracks_(tracks) {
    ctx_.trace = &trace;
  }

  // Makes every call due at or before t_us, counted from the first call. A call 40 ms after the
  // first is due at 40000: it waits at t_us = 20000 and is made at 40000. next_ stays on the
  // waiting call, so the next run goes on from there and the traced order is kept.
  void run_until(std::int64_t t_us) {
    while (next_ < trace_.calls.size()) {
      const TraceCall& c = trace_.calls[next_];
      latest_ = std::max(latest_, c.ms);
      if (static_cast<std::int64_t>(latest_ - first_ms_) * 1000 > t_us) break;
      const Outcome o = table_[static_cast<std::size_t>(c.entry)](
          clients_[static_cast<std::size_t>(c.provider)], c, ctx_);
      ++out_.calls;
      // The counter goes up only for calls that differ, and its old value of 0 picks out the first
      // one for the report.
      if (o.differs && out_.different++ == 0)
        out_.first_difference = "line " + std::to_string(c.line) + " (" +
                                trace_entry_names()[static_cast<std::size_t>(c.entry)] + ")";
      tracks_.seen(c, o);
      // The traced status is used, not the replay's, so the picture follows what the application
      // was told.
      if (c.entry == status_entry_ && c.args[0].kind == TraceValue::Text)
        tracks_.status(c.args[0].text, static_cast<U32>(c.result.number));
      // The first argument is the client value the callback will bring back, the second the
      // sample; registering a value again replaces its sample.
      if (c.entry == eos_entry_ && c.args[1].kind == TraceValue::Text)
        eos_user_[static_cast<U32>(std::llround(c.args[0].number))] = c.args[1].text;
      ++next_;
    }
  }

  // The traced sample whose end-of-sample callback got this client value, if any.
  const std::string* sample_of(U32 user) const {
    const auto h = eos_user_.find(user);
    return h == eos_user_.end() ? nullptr : &h->second;
  }

 private:
  const Trace& trace_;
  const std::vector<K3DClient>& clients_;
  ReplayResult& out_;
  Tracks& tracks_;
  Context ctx_;
  const std::vector<Dispatch>& table_ = dispatch_table();
  const int status_entry_ = entry_index("K3D_3D_sample_status");
  const int eos_entry_ = entry_index("K3D_set_3D_EOS");
  std::map<U32, std::string> eos_user_;  // client value -> traced sample
  // Needs a trace with at least one call, which replay_trace checks first. It must also stay
  // declared above latest_, which is initialized from it.
  const std::uint32_t first_ms_ = trace_.calls.front().ms;
  std::size_t next_ = 0;
  // Times that went back (calls from two threads finish out of order) count as the latest.
  std::uint32_t latest_ = first_ms_;
};

// Renders the trace's length in blocks, making the calls due before each, into the sink and
// the picture's tracks and levels.
void render_replay(aldsound::Renderer& renderer, const Trace& trace, const RunOptions& options,
                   CallRunner& calls, Tracks& tracks, Render& r) {
  size_render(r, traced_seconds(trace), options);
  // A block_ms of 0 means no step was asked for, so it is worked out from the trace.
  const std::int64_t block_us =
      std::int64_t{options.block_ms ? options.block_ms : replay_block_ms(trace)} * 1000;
  const auto track_us = static_cast<std::int64_t>(std::llround(r.track_step * 1e6));
  std::int64_t next_track = 0;
  render_blocks(renderer, options, block_us, r, [&](std::int64_t t) {
    // Calls come before the recording, so a point shows the state that the coming block is
    // rendered with.
    calls.run_until(t);
    // At most one point is taken per block, and the next due time moves by whole steps, so
    // lateness does not add up. With 20 ms blocks and a 50 ms step, points fall at 0, 60 and 100
    // ms.
    if (t >= next_track) {
      tracks.record();
      next_track += track_us;
    }
  });
  // Calls timed after the last block's start are still made and compared, though no more sound is
  // rendered after them.
  calls.run_until(INT64_MAX);
}

// Collects the end-of-sample callbacks the module makes while it lives.
class EndsHook {
 public:
  // There is one global slot, so only one hook may be alive at a time.
  EndsHook() {
    std::lock_guard lock(ends_mutex);
    ends_seen = &ends_;
  }
  ~EndsHook() {
    // Taking the lock waits for a callback that is still writing to ends_ before the vector goes
    // away.
    std::lock_guard lock(ends_mutex);
    ends_seen = nullptr;
  }
  // The global holds the address of this object's ends_, which a copy would not share.
  EndsHook(const EndsHook&) = delete;
  EndsHook& operator=(const EndsHook&) = delete;
  // Each end of a traced sample, in seconds from `origin` (virtual microseconds).
  void report(const CallRunner& calls, const Tracks& tracks, std::uint64_t origin,
              std::vector<EndReport>& ends) const {
    std::lock_guard lock(ends_mutex);
    for (const auto& [user, at] : ends_) {
      // Client values map to samples only through the traced registrations, so this runs once the
      // calls have been made; an end with an unknown value is left out.
      const std::string* sample = calls.sample_of(user);
      if (!sample) continue;
      ends.push_back({tracks.index_of(*sample), static_cast<double>(at - origin) / 1e6});
    }
  }

 private:
  std::vector<std::pair<U32, std::uint64_t>> ends_;
};

}  // namespace

ReplayResult replay_trace(const Trace& trace, const RunOptions& options,
                          const std::string& provider_override) {
  if (options.rate < 8000 || options.rate > 192000)
    throw RunError("the output rate must be between 8000 and 192000 Hz, got " +
                   std::to_string(options.rate));
  // Later steps read the first call without checking, so an empty trace has to stop here.
  if (trace.calls.empty()) throw RunError("the trace holds no call to replay");

  const Speakers speakers = traced_speakers(trace, options.speakers);
  aldsound::Options ao;
  ao.sample_rate = options.rate;
  ao.layout = layout_of(speakers);
  ao.mode = aldsound::Mode::Offline;
  // The optional lets construction sit inside the try block while the renderer lives on for the
  // whole function.
  std::optional<aldsound::Renderer> renderer;
  try {
    renderer.emplace(ao);
  } catch (const aldsound::Error& e) {
    throw RunError(e.what());
  }
  // Declared after the renderer it refers to, so it is destroyed before it. The virtual clock
  // makes call and callback times follow the rendering, not the wall clock.
  HostSession host(*renderer, KHOST_CLOCK_VIRTUAL, options.module);
  const std::vector<K3DClient> clients = traced_providers(trace, provider_override);

  ReplayResult out;
  Render& r = out.render;
  r.rate = options.rate;
  r.channels = renderer->channels();
  r.speakers = speakers;
  r.provider = clients[busiest_provider(trace)].name();
  r.listener.name = "listener";
  Tracks tracks(r);

  // Installed before the first call so that no callback is missed. Being declared after the host,
  // it is removed before the session ends, and callbacks made during that teardown are ignored.
  const EndsHook ends;
  CallRunner calls(trace, clients, out, tracks);
  // Time zero of the replay: the callbacks' clock readings are turned into seconds from here.
  const std::uint64_t origin = khost_now_us();
  render_replay(*renderer, trace, options, calls, tracks, r);
  ends.report(calls, tracks, origin, r.ends);
  return out;
}

namespace {

// The replay's options from the command line's.
RunOptions replay_options(const ReplayOptions& o, RenderOutputs& out) {
  RunOptions options;
  if (!o.module.empty()) options.module = o.module;
  options.rate = o.rate;
  options.block_ms = o.block_ms;
  // 0 passes and leaves the step to the trace; anything above 50 is refused.
  if (o.block_ms > 50) throw RunError("--block: 1..50 ms, got " + std::to_string(o.block_ms));
  if (!o.speakers.empty()) {
    options.speakers = speakers_from_name(o.speakers);
    if (!options.speakers)
      throw RunError("--speakers: unknown layout \"" + printable(o.speakers) +
                     "\" (known: " + kSpeakerNames + ")");
  }
  options.sink = [&out](const float* block, std::size_t count) { out.write(block, count); };
  return options;
}

void report_replay(const ReplayResult& result, const Scene& scene, const Outputs& outputs,
                   RenderOutputs& out) {
  FILE* info = out.info();
  for (const EndReport& e : result.render.ends)
    std::fprintf(info, "end of sample: %s at %.3f s\n",
                 result.render.sources.at(e.source).name.c_str(), e.seconds);
  // Differences are only a warning: replay_command still returns 0.
  if (result.different)
    std::fprintf(stderr,
                 "k3dplay: warning: %zu of %zu calls gave another result than traced (first at "
                 "%s): another module or DirectSound, or threads whose timing a replay does not "
                 "repeat\n",
                 result.different, result.calls, result.first_difference.c_str());
  if (out.clipped())
    std::fprintf(stderr, "k3dplay: warning: %llu samples beyond full scale were clipped\n",
                 static_cast<unsigned long long>(out.clipped()));
  std::fprintf(info, "wrote %s (%.2f s, %s, %u Hz, %zu calls replayed, %s)%s\n",
               printable(outputs.out).c_str(), scene.duration,
               speakers_name(result.render.speakers), result.render.rate, result.calls,
               result.render.provider.c_str(), out.also().c_str());
}

}  // namespace

int replay_command(const std::string& trace_path, const ReplayOptions& o) {
  const Trace trace = read_trace_file(trace_path);
  // A damaged trace is not an error here; the calls read before the damage are replayed.
  if (!trace.damage.empty())
    std::fprintf(stderr, "k3dplay: warning: %s: %s; replaying the %zu calls before it\n",
                 trace_path.c_str(), trace.damage.c_str(), trace.calls.size());
  const Outputs& outputs = o.outputs;
  RenderOutputs out(outputs, check_outputs({{trace_path, "the trace"}}, outputs, o.rate));
  const RunOptions options = replay_options(o, out);
  // The length the output is opened with: 2.5 s between the first and last call at 44100 Hz makes
  // 110250 frames.
  const auto frames = static_cast<std::uint64_t>(std::llround(traced_seconds(trace) * o.rate));
  // The layout the replay picks decides the channels; it is found the same way here.
  out.open(channel_count(traced_speakers(trace, options.speakers)), o.rate, frames);
  // The outputs must be open by now, because the sink writes to them while the replay renders.
  const ReplayResult result = replay_trace(trace, options, o.provider);

  // A replay has no scene of its own, so a small one is made up for the outputs, with its sources
  // in the same order as the render's tracks.
  Scene scene;
  scene.file = trace_path;
  // Taken from the frames really rendered, not from the trace's times.
  scene.duration = static_cast<double>(result.render.frames()) / result.render.rate;
  for (const Track& t : result.render.sources) {
    Source s;
    s.name = t.name;
    scene.sources.push_back(std::move(s));
  }
  out.finish(scene, result.render);
  report_replay(result, scene, outputs, out);
  return 0;
}

int check_trace_command(const std::string& trace_path) {
  const Trace trace = read_trace_file(trace_path);
  const auto& names = trace_entry_names();
  // Both stay 0 for an empty trace, which is then reported as 0.000 s long.
  std::uint32_t first = 0, last = 0;
  if (!trace.calls.empty()) {
    first = last = trace.calls.front().ms;
    for (const TraceCall& c : trace.calls) last = std::max(last, c.ms);
  }
  std::printf("%s: k3d trace version %d, process %u, %zu calls over %.3f s, %zu PCM buffers\n",
              printable(trace_path).c_str(), trace.version, trace.pid, trace.calls.size(),
              (last - first) / 1000.0, trace.pcm.size());
  // Keyed by index, so the lists below come out in the trace's and the entry table's order, not by
  // count.
  std::map<int, std::size_t> per_provider;
  std::map<int, std::size_t> per_entry;
  std::set<std::string> samples, handles;
  std::vector<std::string> warnings;
  const auto warn = [&](const TraceCall& c, const std::string& text) {
    char at[48];
    std::snprintf(at, sizeof at, "line %zu, %.3f s: ", c.line, (c.ms - first) / 1000.0);
    warnings.push_back(at + names[static_cast<std::size_t>(c.entry)] + ": " + text);
  };
  for (const TraceCall& c : trace.calls) {
    ++per_provider[c.provider];
    ++per_entry[c.entry];
    const std::string& e = names[static_cast<std::size_t>(c.entry)];
    const std::string sig = trace_entry_signature(c.entry);
    // Handles are gathered as the calls go by, so one used before the call that returned it is
    // reported. Released handles stay in the set and raise no warning.
    if (c.result.kind == TraceValue::Text &&
        (e == "K3D_allocate_3D_sample_handle" || e == "K3D_3D_open_listener")) {
      handles.insert(c.result.text);
      if (e == "K3D_allocate_3D_sample_handle") samples.insert(c.result.text);
    }
    // The signature has one letter per argument, and 'h' marks a handle. The two close calls are
    // exempt from this check.
    for (std::size_t i = 0; i < c.args.size(); ++i)
      if (sig[i] == 'h' && c.args[i].kind == TraceValue::Text && !handles.count(c.args[i].text) &&
          e != "K3D_3D_close_listener" && e != "K3D_3D_close_object")
        warn(c, "handle " + c.args[i].text + " was never given by the module: ignored");
    // Both limits are themselves allowed; only rates beyond them are reported.
    if (e == "K3D_set_3D_sample_playback_rate" &&
        (c.args[1].number < ds::DSBFREQUENCY_MIN || c.args[1].number > ds::DSBFREQUENCY_MAX))
      warn(c, "rate " + std::to_string(static_cast<long long>(c.args[1].number)) +
                  " Hz is outside DirectSound's " + std::to_string(ds::DSBFREQUENCY_MIN) + ".." +
                  std::to_string(ds::DSBFREQUENCY_MAX) + " Hz");
    if (e == "K3D_set_3D_sample_data" && c.result.number != 1)
      warn(c, "refused (a bad descriptor, or no voice could be made)");
    if (e == "K3D_allocate_3D_sample_handle" && c.result.kind == TraceValue::Null)
      warn(c, "no sample (every slot taken, or no voice could be made)");
    if ((e == "K3D_activate" || e == "K3D_startup" || e == "K3D_shutdown") &&
        c.result.number != double{K3D_RESULT_OK})
      warn(c, "returned " + std::to_string(static_cast<long long>(c.result.number)));
  }
  std::printf("providers:\n");
  for (const auto& [p, n] : per_provider)
    std::printf("  %s: %zu calls\n", trace.providers[static_cast<std::size_t>(p)].c_str(), n);
  std::printf("samples: %zu distinct handles\n", samples.size());
  std::printf("calls per entry:\n");
  for (const auto& [e, n] : per_entry)
    std::printf("  %-34s %zu\n", names[static_cast<std::size_t>(e)].c_str(), n);
  std::printf("the log would warn about %zu calls%s\n", warnings.size(),
              warnings.empty() ? "" : ":");
  for (const std::string& w : warnings) std::printf("  %s\n", w.c_str());
  // The summary of the readable part is printed in full first. Only damage makes the command
  // return 1; the warnings above leave it at 0.
  if (!trace.damage.empty()) {
    std::fprintf(stderr, "k3dplay: warning: %s: %s; the trace ends there\n", trace_path.c_str(),
                 trace.damage.c_str());
    return 1;
  }
  return 0;
}

}  // namespace k3dplay
