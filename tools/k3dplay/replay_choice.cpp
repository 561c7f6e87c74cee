/*
 * Settles the block, rate and speakers of a replay from what a trace holds. summarize_trace makes
 * one pass and gathers call counts, times and recorded outputs; choose_replay then decides each
 * setting on its own, from the option first, then the trace, then a fallback. Beside each setting
 * it keeps a text saying where the value came from.
 */
#include "tools/k3dplay/replay.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include "entry/trace_keys.h"
#include "tools/k3dplay/replay_calls.h"
#include "tools/k3dplay/speakers.h"

namespace k3dplay {

TraceSummary summarize_trace(const TraceSource& source) {
  const std::unique_ptr<std::istream> in = source.open();
  TraceReader reader(*in, source.name, false);
  TraceSummary s;
  s.header = reader.header();
  // Both lists are indexed by a call's provider, so that number must lie within the header's
  // provider list.
  s.per_provider.assign(s.header.providers.size(), 0);
  s.first_line.assign(s.header.providers.size(), 0);
  const int speaker_type = replaying::entry_index("K3D_set_3D_speaker_type");
  for (TraceReader::Kind k; (k = reader.next()) != TraceReader::End;) {
    if (k != TraceReader::Call) continue;
    const TraceCall& c = reader.call();
    const auto p = static_cast<std::size_t>(c.provider);
    if (s.calls++ == 0) s.first_ms = s.last_ms = c.ms;
    // The reader has refused times that go back further than threads explain.
    s.last_ms = std::max(s.last_ms, c.ms);
    // gcd(0, x) is x, so the first call leaves 0. Calls at 100, 120 and 150 ms give offsets 0, 20
    // and 50, and the value goes 0, 20, 10. A call earlier than the first counts as offset 0 and
    // changes nothing.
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

// Among equal counts the lowest index wins, and an empty list gives 0.
std::size_t busiest_provider(const TraceSummary& s) {
  return static_cast<std::size_t>(std::max_element(s.per_provider.begin(), s.per_provider.end()) -
                                  s.per_provider.begin());
}

namespace {

// The step of an application that does not record one, from the calls' times: the largest
// that all of them are multiples of (at most 50 ms).
unsigned guessed_block_ms(std::uint32_t gcd) {
  // Zero means no call came later than the first, so the times show no step.
  if (gcd == 0) return 5;
  // Counting down finds the largest divisor first: 120 gives 40, while 53, a prime above 50, falls
  // through to 1.
  for (std::uint32_t d = 50; d > 1; --d)
    if (gcd % d == 0) return d;
  return 1;
}

// The output the busiest provider was last given, else any provider's last.
const TraceOutput* recorded_output(const TraceSummary& s) {
  const TraceOutput* any = nullptr;
  // Later matches overwrite earlier ones, which leaves the last. The pointer returned is into the
  // summary and lives no longer than it.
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
    // A longer step is capped rather than refused: 80 ms becomes 50, and the text says so.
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
    // A recorded rate counts only if its source is SOURCE_SET and it lies within 8000 to 192000;
    // otherwise the rate stays at ReplayChoice's 48000.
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
  // Only a rate from the options can fail here, since a traced one was already held to this range.
  if (c.rate < 8000 || c.rate > 192000)
    throw RunError("the output rate must be between 8000 and 192000 Hz, got " +
                   std::to_string(c.rate));
  // A traced type or name that matches no known layout gives nullopt, and the next source in the
  // chain is tried.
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

}  // namespace k3dplay
