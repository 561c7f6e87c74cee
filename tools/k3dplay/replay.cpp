#include "tools/k3dplay/replay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

#include "dsound/openal/al_dsound.h"
#include "entry/trace_keys.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "tools/k3dplay/host_session.h"
#include "tools/k3dplay/output.h"
#include "tools/k3dplay/plot.h"
#include "tools/k3dplay/providers.h"
#include "tools/k3dplay/render_loop.h"
#include "tools/k3dplay/scene.h"

namespace k3dplay {

namespace fs = std::filesystem;

namespace {

// What the replay keeps while it runs: the handle map and the storage arguments point into.
struct Context {
  std::map<std::string, void*> handles;  // traced handle -> the replay's
  // A handle the trace never got from the module stands for a foreign one: this address is
  // none of the module's either.
  unsigned char foreign[64] = {};
  const TraceReader* reader = nullptr;
  // The data samples are given, one buffer for each traced address and content, kept while the
  // module may read it: a buffer the application changed after set-data is changed in place,
  // as the application's was. Data the trace did not store has silence of its length.
  using DataKey = std::tuple<std::string, std::uint32_t, std::uint32_t>;  // address, pcm, length
  std::map<DataKey, std::vector<unsigned char>> data;
  std::optional<DataKey> last_data;  // the last descriptor's
  U32 preference = 0, unknown_preference = 0;
  K3DSampleInfo info{};
  float outs[8] = {};
};

std::mutex ends_mutex;
std::vector<std::pair<U32, std::uint64_t>>* ends_seen = nullptr;

void K3D_STDCALL replay_end_of_sample(U32 user) {
  std::lock_guard lock(ends_mutex);
  if (ends_seen) ends_seen->push_back({user, khost_now_us()});
}

float float_of(const TraceValue& v) {
  if (v.kind == TraceValue::Text) {
    if (v.text == "inf") return INFINITY;
    if (v.text == "-inf") return -INFINITY;
    return NAN;
  }
  return static_cast<float>(v.number);
}

void* handle_of(const TraceValue& v, Context& c) {
  if (v.kind == TraceValue::Null) return nullptr;
  const auto found = c.handles.find(v.text);
  return found != c.handles.end() ? found->second : c.foreign;
}

template <class T>
T argument(const TraceValue& v, Context& c, std::size_t index) {
  if constexpr (std::is_same_v<T, S32>) {
    return static_cast<S32>(std::llround(v.number));
  } else if constexpr (std::is_same_v<T, U32>) {
    return static_cast<U32>(std::llround(v.number));
  } else if constexpr (std::is_same_v<T, float>) {
    return float_of(v);
  } else if constexpr (std::is_same_v<T, void*>) {
    return handle_of(v, c);
  } else if constexpr (std::is_same_v<T, K3D_EOS_CALLBACK>) {
    return v.kind == TraceValue::Null ? nullptr : &replay_end_of_sample;
  } else if constexpr (std::is_same_v<T, const void*>) {
    if (v.kind == TraceValue::Null) return nullptr;
    if (v.kind == TraceValue::Object) {
      c.preference = static_cast<U32>(v.fields.at(trace_key::U32_VALUE));
      return &c.preference;
    }
    return &c.unknown_preference;
  } else if constexpr (std::is_same_v<T, const K3DSampleInfo*>) {
    if (v.kind == TraceValue::Null) return nullptr;
    K3DSampleInfo& i = c.info;
    i.format = static_cast<S32>(v.fields.at(trace_key::FORMAT));
    i.length = static_cast<U32>(v.fields.at(trace_key::LENGTH));
    i.rate = static_cast<U32>(v.fields.at(trace_key::RATE));
    i.bits = static_cast<S32>(v.fields.at(trace_key::BITS));
    i.channels = static_cast<S32>(v.fields.at(trace_key::CHANNELS));
    i.data = nullptr;
    c.last_data.reset();
    if (v.has(trace_key::PCM) || !v.data.empty()) {
      // The reader has checked the PCM's length against the descriptor's and that silence
      // standing in is not beyond reason.
      const auto pcm =
          v.has(trace_key::PCM) ? static_cast<std::uint32_t>(v.fields.at(trace_key::PCM)) : 0;
      const Context::DataKey key{v.data, pcm, i.length};
      auto [at, made] = c.data.try_emplace(key);
      if (made) {
        const std::vector<unsigned char>* stored = pcm ? c.reader->pcm(pcm) : nullptr;
        if (stored && stored->size() == i.length)
          at->second = *stored;
        else
          at->second.assign(i.length, 0);
      }
      // Never null for data that was not: a length of 0 is the module's to judge.
      if (at->second.empty()) at->second.push_back(0);
      i.data = at->second.data();
      c.last_data = key;
    }
    return &c.info;
  } else if constexpr (std::is_same_v<T, float*>) {
    return v.kind == TraceValue::Null ? nullptr : &c.outs[index];
  } else {
    static_assert(sizeof(T) == 0, "an argument type the replay does not know");
  }
}

struct Outcome {
  bool differs = false;
  void* handle = nullptr;  // a handle result
};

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
      if (traced.kind == TraceValue::Text && r) c.handles[traced.text] = r;
      o.differs = (traced.kind == TraceValue::Null) != (r == nullptr);
    } else if constexpr (std::is_same_v<R, S32> || std::is_same_v<R, U32>) {
      o.differs = traced.kind != TraceValue::Number || traced.number != static_cast<double>(r);
    } else if constexpr (std::is_same_v<R, float>) {
      const float t = float_of(traced);
      o.differs = !(t == r || (std::isnan(t) && std::isnan(r)));
    }
  }
  return o;
}

template <class R, class... A>
Outcome invoke(R (*f)(A...), const TraceCall& call, Context& c) {
  return invoke(f, call, c, std::index_sequence_for<A...>{});
}

using Dispatch = std::function<Outcome(const K3DClient&, const TraceCall&, Context&)>;

const std::vector<Dispatch>& dispatch_table() {
  static const std::vector<Dispatch> table = [] {
    std::vector<Dispatch> t;
#define K3D_REPLAY_SKIP(...)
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

int entry_index(const char* name) { return trace_entry_index(name); }

// What the picture shows of each traced sample: where the application last put it, whether
// it held a sample and whether it was playing.
struct Watched {
  std::string handle;
  Vec position{0, 0, 0};
  bool held = false, playing = false;
};

class Tracks {
 public:
  explicit Tracks(Render& r) : r_(r) {}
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
    if (e == "K3D_release_3D_sample_handle") w.held = w.playing = false;
  }
  void status(const std::string& handle, U32 status) {
    if (known(handle) && (status & SAMPLE_STATE_MASK) != SAMPLE_PLAYING) at(handle).playing = false;
  }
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

TraceSummary summarize_trace(const TraceSource& source) {
  const std::unique_ptr<std::istream> in = source.open();
  TraceReader reader(*in, source.name, false);
  TraceSummary s;
  s.header = reader.header();
  s.per_provider.assign(s.header.providers.size(), 0);
  s.first_line.assign(s.header.providers.size(), 0);
  const int speaker_type = entry_index("K3D_set_3D_speaker_type");
  for (TraceReader::Kind k; (k = reader.next()) != TraceReader::End;) {
    if (k != TraceReader::Call) continue;
    const TraceCall& c = reader.call();
    const auto p = static_cast<std::size_t>(c.provider);
    if (s.calls++ == 0) s.first_ms = s.last_ms = c.ms;
    // The reader has refused times that go back further than threads explain.
    s.last_ms = std::max(s.last_ms, c.ms);
    s.time_gcd = std::gcd(s.time_gcd, c.ms >= s.first_ms ? c.ms - s.first_ms : 0);
    if (s.per_provider[p]++ == 0) s.first_line[p] = c.line;
    if (c.entry == speaker_type && !s.speaker_type)
      s.speaker_type = static_cast<S32>(c.args[0].number);
  }
  s.step_ms = reader.step_ms();
  s.outputs = reader.outputs();
  s.pcm = reader.pcm_count();
  s.damage = reader.damage();
  s.closed = reader.closed();
  return s;
}

namespace {

// The step of an application that does not record one, from the calls' times: the largest
// that all of them are multiples of (at most 50 ms).
unsigned guessed_block_ms(std::uint32_t gcd) {
  if (gcd == 0) return 5;
  for (std::uint32_t d = 50; d > 1; --d)
    if (gcd % d == 0) return d;
  return 1;
}

// The provider that took the most calls: an application asks every provider its name first.
std::size_t busiest_provider(const TraceSummary& s) {
  return static_cast<std::size_t>(std::max_element(s.per_provider.begin(), s.per_provider.end()) -
                                  s.per_provider.begin());
}

// The output the busiest provider was last given, else any provider's last.
const TraceOutput* recorded_output(const TraceSummary& s) {
  const TraceOutput* any = nullptr;
  for (const TraceOutput& o : s.outputs) {
    if (static_cast<std::size_t>(o.provider) == busiest_provider(s)) any = &o;
  }
  if (!any && !s.outputs.empty()) any = &s.outputs.back();
  return any;
}

}  // namespace

ReplayChoice choose_replay(const TraceSummary& summary, const RunOptions& options) {
  ReplayChoice c;
  if (options.block_ms) {
    if (options.block_ms > 50)
      throw RunError("--block: 1..50 ms, got " + std::to_string(options.block_ms));
    c.block_ms = options.block_ms;
    c.block_why = "--block";
  } else if (summary.step_ms) {
    c.block_ms = std::min(summary.step_ms, 50u);
    c.block_why = summary.step_ms > 50
                      ? "the trace's step of " + std::to_string(summary.step_ms) + " ms, 50 at most"
                      : "the trace's step";
  } else {
    c.block_ms = guessed_block_ms(summary.time_gcd);
    c.block_why = "what the call times show; the trace records no step";
  }
  const TraceOutput* output = recorded_output(summary);
  if (options.rate) {
    c.rate = options.rate;
    c.rate_why = "--rate";
  } else if (output && output->source == trace_key::SOURCE_SET && output->rate >= 8000 &&
             output->rate <= 192000) {
    c.rate = output->rate;
    c.rate_why = "the trace's output";
  } else if (output && output->source == trace_key::SOURCE_DEFAULT) {
    c.rate_why =
        "the default; the trace's output is DirectSound's unset format, not what was heard";
  } else {
    c.rate_why = "the default; the trace records no output rate";
  }
  if (c.rate < 8000 || c.rate > 192000)
    throw RunError("the output rate must be between 8000 and 192000 Hz, got " +
                   std::to_string(c.rate));
  const std::optional<Speakers> traced_type =
      summary.speaker_type ? speakers_of_type(*summary.speaker_type) : std::nullopt;
  const std::optional<Speakers> traced_output =
      output && !output->speakers.empty() ? speakers_from_name(output->speakers) : std::nullopt;
  if (options.speakers) {
    c.speakers = *options.speakers;
    c.speakers_why = "--speakers";
  } else if (traced_type) {
    c.speakers = *traced_type;
    c.speakers_why = "the trace's K3D_set_3D_speaker_type";
  } else if (traced_output) {
    c.speakers = *traced_output;
    c.speakers_why = "the trace's output";
  } else {
    c.speakers_why = "the default";
  }
  return c;
}

namespace {

// The trace's providers by name in this module (or all of them as the one asked for).
std::vector<K3DClient> traced_providers(const TraceSummary& s,
                                        const std::string& provider_override) {
  const std::vector<std::string>& providers = s.header.providers;
  std::vector<K3DClient> clients(providers.size());
  std::vector<bool> found(providers.size(), false);
  std::string known;
  for (int i = 0; i < khost_provider_count(); ++i) {
    K3DClient c;
    if (c.resolve(khost_provider_at(i)) != 0) continue;
    const std::string name = c.name();
    known += "\n  " + alias_of(name) + ": " + name;
    for (std::size_t k = 0; k < providers.size(); ++k) {
      const std::string& wanted = provider_override.empty() ? providers[k] : provider_override;
      if (names_provider(wanted, name)) {
        clients[k] = c;
        found[k] = true;
      }
    }
  }
  for (std::size_t k = 0; k < providers.size(); ++k)
    if (s.per_provider[k] && !found[k])
      throw RunError("no provider \"" +
                     printable(provider_override.empty() ? providers[k] : provider_override) +
                     "\" for line " + std::to_string(s.first_line[k]) +
                     "; the module has:" + known);
  return clients;
}

// Makes the traced calls in order as the reader gives them, each once the replay's clock
// reaches its time, and keeps what the picture and the report need of them.
class CallRunner {
 public:
  CallRunner(TraceReader& reader, const TraceSummary& summary,
             const std::vector<K3DClient>& clients, ReplayResult& out, Tracks& tracks)
      : reader_(reader), summary_(summary), clients_(clients), out_(out), tracks_(tracks) {
    ctx_.reader = &reader;
  }

  void run_until(std::int64_t t_us) {
    for (;;) {
      if (!pending_) {
        // No further than the first pass read, should the file have grown since.
        if (made_ == summary_.calls) return;
        const TraceReader::Kind k = reader_.next();
        if (k == TraceReader::End) {
          made_ = summary_.calls;
          return;
        }
        pending_ = k;
      }
      const bool is_call = *pending_ == TraceReader::Call;
      const std::uint32_t ms = is_call ? reader_.call().ms : reader_.change().ms;
      latest_ = std::max(latest_, ms);
      if (static_cast<std::int64_t>(latest_ - first_ms_) * 1000 > t_us) return;
      if (is_call) {
        make(reader_.call());
        ++made_;
      } else {
        changed(reader_.change());
      }
      pending_.reset();
    }
  }

  // The traced sample whose end-of-sample callback got this client value, if any.
  const std::string* sample_of(U32 user) const {
    const auto h = eos_user_.find(user);
    return h == eos_user_.end() ? nullptr : &h->second;
  }

 private:
  void make(const TraceCall& c) {
    const Outcome o = table_[static_cast<std::size_t>(c.entry)](
        clients_[static_cast<std::size_t>(c.provider)], c, ctx_);
    ++out_.calls;
    if (o.differs && out_.different++ == 0)
      out_.first_difference = "line " + std::to_string(c.line) + " (" +
                              trace_entry_names()[static_cast<std::size_t>(c.entry)] + ")";
    tracks_.seen(c, o);
    if (c.entry == status_entry_ && c.args[0].kind == TraceValue::Text)
      tracks_.status(c.args[0].text, static_cast<U32>(c.result.number));
    if (c.entry == eos_entry_ && c.args[1].kind == TraceValue::Text)
      eos_user_[static_cast<U32>(std::llround(c.args[0].number))] = c.args[1].text;
    if (c.entry == set_data_entry_ && c.args[0].kind == TraceValue::Text) {
      if (ctx_.last_data)
        sample_data_[c.args[0].text] = *ctx_.last_data;
      else
        sample_data_.erase(c.args[0].text);
    }
  }

  // The application changed a sample's data after set-data: so does the replay, in the
  // buffer the module was given.
  void changed(const TraceChange& change) {
    const auto key = sample_data_.find(change.sample);
    const std::vector<unsigned char>* now = reader_.pcm(change.pcm);
    if (key == sample_data_.end() || !now) return;
    std::vector<unsigned char>& data = ctx_.data[key->second];
    if (data.size() == now->size()) std::copy(now->begin(), now->end(), data.begin());
  }

  TraceReader& reader_;
  const TraceSummary& summary_;
  const std::vector<K3DClient>& clients_;
  ReplayResult& out_;
  Tracks& tracks_;
  Context ctx_;
  const std::vector<Dispatch>& table_ = dispatch_table();
  const int status_entry_ = entry_index("K3D_3D_sample_status");
  const int eos_entry_ = entry_index("K3D_set_3D_EOS");
  const int set_data_entry_ = entry_index("K3D_set_3D_sample_data");
  std::map<U32, std::string> eos_user_;                  // client value -> traced sample
  std::map<std::string, Context::DataKey> sample_data_;  // traced sample -> its data
  std::optional<TraceReader::Kind> pending_;             // read, not yet due
  std::size_t made_ = 0;
  const std::uint32_t first_ms_ = summary_.first_ms;
  // Times that went back (calls from two threads finish out of order) count as the latest.
  std::uint32_t latest_ = first_ms_;
};

// Renders the trace's length in blocks, making the calls due before each, into the sink and
// the picture's tracks and levels.
void render_replay(aldsound::Renderer& renderer, const TraceSummary& summary,
                   const ReplayChoice& choice, const RunOptions& options, CallRunner& calls,
                   Tracks& tracks, Render& r) {
  size_render(r, summary.seconds(), options);
  const std::int64_t block_us = std::int64_t{choice.block_ms} * 1000;
  const auto track_us = static_cast<std::int64_t>(std::llround(r.track_step * 1e6));
  std::int64_t next_track = 0;
  render_blocks(renderer, options, block_us, r, [&](std::int64_t t) {
    calls.run_until(t);
    if (t >= next_track) {
      tracks.record();
      next_track += track_us;
    }
  });
  calls.run_until(INT64_MAX);
}

// Collects the end-of-sample callbacks the module makes while it lives.
class EndsHook {
 public:
  EndsHook() {
    std::lock_guard lock(ends_mutex);
    ends_seen = &ends_;
  }
  ~EndsHook() {
    std::lock_guard lock(ends_mutex);
    ends_seen = nullptr;
  }
  EndsHook(const EndsHook&) = delete;
  EndsHook& operator=(const EndsHook&) = delete;
  // Each end of a traced sample, in seconds from `origin` (virtual microseconds).
  void report(const CallRunner& calls, const Tracks& tracks, std::uint64_t origin,
              std::vector<EndReport>& ends) const {
    std::lock_guard lock(ends_mutex);
    for (const auto& [user, at] : ends_) {
      const std::string* sample = calls.sample_of(user);
      if (!sample) continue;
      ends.push_back({tracks.index_of(*sample), static_cast<double>(at - origin) / 1e6});
    }
  }

 private:
  std::vector<std::pair<U32, std::uint64_t>> ends_;
};

}  // namespace

ReplayResult replay_trace(const TraceSource& source, const TraceSummary& summary,
                          const ReplayChoice& choice, const RunOptions& run_options,
                          const std::string& provider_override) {
  if (summary.calls == 0) throw RunError("the trace holds no call to replay");
  RunOptions options = run_options;
  options.rate = choice.rate;
  options.block_ms = choice.block_ms;
  options.speakers = choice.speakers;

  aldsound::Options ao;
  ao.sample_rate = options.rate;
  ao.layout = layout_of(choice.speakers);
  ao.mode = aldsound::Mode::Offline;
  std::optional<aldsound::Renderer> renderer;
  try {
    renderer.emplace(ao);
  } catch (const aldsound::Error& e) {
    throw RunError(e.what());
  }
  HostSession host(*renderer, KHOST_CLOCK_VIRTUAL, options.module);
  const std::vector<K3DClient> clients = traced_providers(summary, provider_override);

  ReplayResult out;
  Render& r = out.render;
  r.rate = options.rate;
  r.channels = renderer->channels();
  r.speakers = choice.speakers;
  r.provider = clients[busiest_provider(summary)].name();
  r.listener.name = "listener";
  Tracks tracks(r);

  const std::unique_ptr<std::istream> in = source.open();
  TraceReader reader(*in, source.name, true);
  const EndsHook ends;
  CallRunner calls(reader, summary, clients, out, tracks);
  const std::uint64_t origin = khost_now_us();
  render_replay(*renderer, summary, choice, options, calls, tracks, r);
  ends.report(calls, tracks, origin, r.ends);
  return out;
}

namespace {

// A temporary file that holds what a FIFO gave, removed with the last copy of this.
class Spool {
 public:
  explicit Spool(std::string path) : path_(std::move(path)) {}
  ~Spool() { std::remove(path_.c_str()); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The trace at `path`, to be read twice: a FIFO or a device is read once, into a temporary
// file. Throws TraceError for what is not a trace, saying what it is.
TraceSource open_trace_file(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    throw TraceError(printable(path) + " is a folder, not a k3d trace");
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) throw TraceError("cannot read " + printable(path) + ": " + std::strerror(errno));
  std::string head;
  const InputKind kind = sniff_input(*in, head);
  if (const std::string problem = input_kind_problem(kind); !problem.empty())
    throw TraceError(printable(path) + ": " + problem);
  if (kind != InputKind::Trace)
    throw TraceError(printable(path) + ": line 1: not a k3d trace (no \"k3d_trace\" header)");
  TraceSource source;
  source.name = path;
  if (fs::is_regular_file(path, ec)) {
    source.open = [path] { return std::make_unique<std::ifstream>(path, std::ios::binary); };
    return source;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/k3dplay-trace-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0)
    throw RunError("cannot make a temporary file in " + printable(name) + ": " +
                   std::strerror(errno));
  close(fd);
  auto spool = std::make_shared<Spool>(name);
  {
    std::ofstream copy(name, std::ios::binary | std::ios::trunc);
    copy << head << in->rdbuf();
    if (!copy.flush())
      throw RunError("cannot write the trace to " + printable(name) + ": " + std::strerror(errno));
  }
  source.open = [spool]() -> std::unique_ptr<std::istream> {
    return std::make_unique<std::ifstream>(spool->path(), std::ios::binary);
  };
  return source;
}

// The replay's options from the command line's.
RunOptions replay_options(const ReplayOptions& o) {
  RunOptions options;
  if (!o.module.empty()) options.module = o.module;
  options.rate = o.rate;
  options.block_ms = o.block_ms;
  if (o.block_ms > 50) throw RunError("--block: 1..50 ms, got " + std::to_string(o.block_ms));
  if (!o.speakers.empty()) {
    options.speakers = speakers_from_name(o.speakers);
    if (!options.speakers)
      throw RunError("--speakers: unknown layout \"" + printable(o.speakers) +
                     "\" (known: " + kSpeakerNames + ")");
  }
  return options;
}

void report_replay(const ReplayResult& result, const Scene& scene, const Outputs& outputs,
                   RenderOutputs& out) {
  FILE* info = out.info();
  for (const EndReport& e : result.render.ends)
    std::fprintf(info, "end of sample: %s at %.3f s\n",
                 result.render.sources.at(e.source).name.c_str(), e.seconds);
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
  RunOptions options = replay_options(o);
  const TraceSource source = open_trace_file(trace_path);
  const TraceSummary summary = summarize_trace(source);
  if (!summary.damage.empty())
    std::fprintf(stderr, "k3dplay: warning: %s: %s; replaying the %zu calls before it\n",
                 printable(trace_path).c_str(), summary.damage.c_str(), summary.calls);
  if (summary.calls == 0) throw RunError("the trace holds no call to replay");
  const ReplayChoice choice = choose_replay(summary, options);
  const Outputs& outputs = o.outputs;
  RenderOutputs out(outputs, check_outputs({{trace_path, "the trace"}}, outputs, choice.rate));
  options.sink = [&out](const float* block, std::size_t count) { out.write(block, count); };
  std::fprintf(out.info(), "replaying in %u ms blocks (%s), at %u Hz (%s), %s (%s)\n",
               choice.block_ms, choice.block_why.c_str(), choice.rate, choice.rate_why.c_str(),
               speakers_name(choice.speakers), choice.speakers_why.c_str());
  const auto frames = static_cast<std::uint64_t>(std::llround(summary.seconds() * choice.rate));
  out.open(channel_count(choice.speakers), choice.rate, frames);
  const ReplayResult result = replay_trace(source, summary, choice, options, o.provider);

  Scene scene;
  scene.file = trace_path;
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

}  // namespace k3dplay
