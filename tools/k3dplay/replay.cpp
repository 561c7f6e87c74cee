/*
 * Replays a recorded trace of calls on the module and renders their sound offline. replay_trace
 * opens the renderer and the host, matches the trace's providers to the module's, then reads the
 * trace again while it renders. Before each block CallRunner makes the calls that have come due,
 * through a dispatch table, and Tracks follows what they do to the samples. End-of-sample
 * callbacks gather in EndsHook and are tied to their samples after the last call, when the map
 * from client values to samples is complete.
 */
#include "tools/k3dplay/replay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "dsound/openal/al_dsound.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "tools/k3dplay/driver.h"
#include "tools/k3dplay/host_session.h"
#include "tools/k3dplay/providers.h"
#include "tools/k3dplay/render_loop.h"
#include "tools/k3dplay/replay_calls.h"

namespace k3dplay {

namespace fs = std::filesystem;

namespace {

using replaying::Context;
using replaying::Dispatch;
using replaying::dispatch_table;
using replaying::ends_mutex;
using replaying::ends_seen;
using replaying::entry_index;
using replaying::float_of;
using replaying::Outcome;

// What the picture shows of each traced sample: where the application last put it, whether
// it held a sample and whether it was playing.
struct Watched {
  std::string handle;
  Vec position{0, 0, 0};
  bool held = false, playing = false;
};

// Follows the traced samples by handle and writes their tracks into the Render. order_ and
// r_.sources grow together in `at`, so place i in one is place i in the other; record and index_of
// rely on that, so sources must not be added elsewhere.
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
      // Needs a handle both in the trace's result and in the outcome. Without them a new sample
      // gets no track, and later calls on its handle stop at `known`.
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
    // The entry stays after a release, so its track keeps getting points in step with the
    // listener's, and a handle that is allocated again goes on in the same track.
    if (e == "K3D_release_3D_sample_handle") w.held = w.playing = false;
  }
  // A sample that plays to its end needs no stop call, so a traced status query is what shows it.
  // This clears the mark and never sets it; starting and resuming do that.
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
        // If four points were recorded before a sample appeared, the listener has five by now: the
        // loop adds four, neither held nor playing, and the push below makes five.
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

namespace {

// The trace's providers by name in this module (or all of them as the one asked for).
std::vector<K3DClient> traced_providers(const TraceSummary& s,
                                        const std::string& provider_override) {
  const std::vector<std::string>& providers = s.header.providers;
  // Slot k stands for provider k of the trace's header, which is how `make` picks the client for a
  // call. With an override, the slots all get the client it names.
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
  // A provider that is in the header but has no calls may be missing from the module; its slot
  // keeps an unresolved client that no call uses.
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

  // Reads at most one item ahead. The first that is not yet due waits in pending_, and the reader
  // must not move on before it is handled, because the next visit fetches the same call or change
  // from the reader again.
  void run_until(std::int64_t t_us) {
    for (;;) {
      if (!pending_) {
        // No further than the first pass read, should the file have grown since.
        if (made_ == summary_.calls) return;
        const TraceReader::Kind k = reader_.next();
        if (k == TraceReader::End) {
          // Makes later visits return at the test above instead of reading past the end again.
          made_ = summary_.calls;
          return;
        }
        pending_ = k;
      }
      const bool is_call = *pending_ == TraceReader::Call;
      const std::uint32_t ms = is_call ? reader_.call().ms : reader_.change().ms;
      // With times 100, 105 and 103, the third counts as 105 and follows the second at once, so
      // the file's order is kept.
      latest_ = std::max(latest_, ms);
      // Times count from the trace's first. If that is 5000 ms, a call at 5012 ms is 12000 µs in:
      // with 10 ms blocks it waits at t = 10000 and is made at t = 20000. latest_ starts at
      // first_ms_ and only grows, so the unsigned difference cannot wrap.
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
    // Uses the status recorded in the trace, so the picture shows what the application was told,
    // not what the module answers now.
    if (c.entry == status_entry_ && c.args[0].kind == TraceValue::Text)
      tracks_.status(c.args[0].text, static_cast<U32>(c.result.number));
    if (c.entry == eos_entry_ && c.args[1].kind == TraceValue::Text)
      eos_user_[static_cast<U32>(std::llround(c.args[0].number))] = c.args[1].text;
    if (c.entry == set_data_entry_ && c.args[0].kind == TraceValue::Text) {
      // Read straight after the table's entry has run, while last_data still belongs to this call.
      // When there is none the old key is dropped, so a later change is not written into data the
      // sample has left.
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
    // Copied in place and only at equal size, since resizing could move the bytes to another
    // address.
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
  // Member order counts: summary_ has to be set before this, and this before latest_, which starts
  // from it.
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
  const std::int64_t track_us = to_us(r.track_step);
  std::int64_t next_track = 0;
  render_blocks(renderer, options, block_us, r, [&](std::int64_t t) {
    calls.run_until(t);
    if (t >= next_track) {
      tracks.record();
      next_track += track_us;
    }
  });
  // The last callback comes at the start of the last block, so later calls are still waiting: in a
  // 1 s render of 10 ms blocks, those after 990 ms. Making them here counts them and compares
  // their results, though no more sound is rendered.
  calls.run_until(INT64_MAX);
}

// Collects the end-of-sample callbacks the module makes while it lives.
class EndsHook {
 public:
  EndsHook() {
    std::lock_guard lock(ends_mutex);
    ends_seen = &ends_;
  }
  // Takes the pointer away before ends_ is destroyed. replay_trace declares its hook after the
  // host, so this runs first, and ends_seen is already null while the host is being undone.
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
      // An end whose client value is not tied to a traced sample has no track to be drawn on.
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
  // size_render and render_blocks read the rate from the options, so the choice is written into a
  // copy that they are given.
  RunOptions options = run_options;
  options.rate = choice.rate;
  options.block_ms = choice.block_ms;
  options.speakers = choice.speakers;

  aldsound::Options ao;
  ao.sample_rate = options.rate;
  ao.layout = layout_of(choice.speakers);
  ao.mode = aldsound::Mode::Offline;
  // The optional lets the renderer be made inside the try block and still outlive it.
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

}  // namespace k3dplay
