/*
 * Turns a trace's lines into calls and changed contents, one per next(). The constructor reads the
 * header line; next() then takes lines from getline, picks a handler by the keys present and goes
 * on until one yields something for the caller. A handler reports damage by returning a reason,
 * which ends the trace there, and refuses the whole trace by throwing through refuse. The handlers
 * share state that earlier lines fill: PCM lengths, call sites, samples' data lengths and the
 * latest time. A line can therefore refer only to what came before it, and lines must be handled
 * in file order.
 */
#include "tools/k3dplay/trace_state.h"

#include <algorithm>
#include <cstdio>

#include "entry/trace_keys.h"
#include "tools/k3dplay/printable.h"

namespace k3dplay {

using nlohmann::json;
using tracing::decode_base64;
using tracing::entries;
using tracing::EntryInfo;
using tracing::fnv1a;
using tracing::is_handle_text;
using tracing::kMaxLineBytes;
using tracing::kMaxSite;
using tracing::take;
using tracing::whole;

namespace {

// A line's text in a message: escaped, and not the whole of a long one.
std::string quoted(const std::string& s) {
  // Cut before escaping, so that an escape sequence is not split: a text of 70 bytes shows its
  // first 64 and "...".
  return "\"" + printable(s.size() > 64 ? s.substr(0, 64) + "..." : s) + "\"";
}

}  // namespace

// Gives the next line without its newline, or false at the end. Bytes before `taken` have been
// handed out; those before `scanned` hold no newline that is still to be found. A last line
// without a newline is given too, while a newline at the very end adds no empty line.
bool TraceReader::State::getline(std::string& line) {
  for (;;) {
    // Starting at `scanned` keeps a long line that arrives in many chunks from being searched
    // again from its start each time.
    const std::size_t at = buffer.find('\n', scanned);
    scanned = buffer.size();
    if (at != std::string::npos || eof || buffer.size() - taken > kMaxLineBytes) {
      if (taken == buffer.size() && eof) return false;
      const std::size_t end =
          at != std::string::npos ? at : std::min(buffer.size(), taken + kMaxLineBytes);
      line.assign(buffer, taken, end - taken);
      taken = scanned = at != std::string::npos ? at + 1 : end;
      if (at == std::string::npos && !eof) {
        // An overlong line ends the reading: it cannot be a trace's.
        buffer.clear();
        taken = scanned = 0;
        eof = true;
        line += " ";
      }
      return true;
    }
    // Handed-out bytes are dropped only when more input is needed, so the many short lines of one
    // chunk cost a single move of the rest. `scanned` shifts by the same amount to stay on the
    // same byte.
    if (taken) {
      buffer.erase(0, taken);
      scanned -= taken;
      taken = 0;
    }
    char chunk[65536];
    in.read(chunk, sizeof chunk);
    const auto got = static_cast<std::size_t>(in.gcount());
    buffer.append(chunk, got);
    // read() fills the whole chunk unless the stream ends or fails, so a short count means that
    // nothing more will come.
    if (got < sizeof chunk) eof = true;
  }
}

// For a line that is well formed but cannot be replayed. It throws, so the caller loses the trace,
// unlike a returned reason, which leaves the calls before the line usable.
[[noreturn]] void TraceReader::State::refuse(const std::string& why) const {
  throw TraceError(printable(name) + ": line " + std::to_string(number) + ": " + why);
}

// Checks a time against the first and the latest and moves the latest only forward. With the
// latest at 5000 ms, a call at 4200 passes and leaves it at 5000; one at 3900 lies 1100 ms back
// and is refused. Each branch subtracts the smaller time from the larger, so the unsigned
// differences do not wrap.
void TraceReader::State::timed_at(std::uint32_t ms) {
  if (!timed) {
    timed = true;
    first_ms = latest_ms = ms;
    first_line = latest_line = number;
  } else if (ms > latest_ms) {
    // A gap this long would also fail the check against the first call; testing it first lets the
    // message name the line after which the time jumped.
    if (ms - latest_ms > kMaxTraceMs)
      refuse("a gap of " + seconds_text((ms - latest_ms) / 1000.0) + " after line " +
             std::to_string(latest_line) + ", longer than the " +
             seconds_text(kMaxTraceMs / 1000.0) + " a replay renders");
    if (ms - first_ms > kMaxTraceMs)
      refuse("a call " + seconds_text((ms - first_ms) / 1000.0) + " after the first (line " +
             std::to_string(first_line) + "), later than the " +
             seconds_text(kMaxTraceMs / 1000.0) + " a replay renders");
    latest_ms = ms;
    latest_line = number;
  } else if (latest_ms - ms > kMaxThreadSkewMs) {
    refuse("time " + std::to_string(ms) + " ms goes back " +
           seconds_text((latest_ms - ms) / 1000.0) + " from line " + std::to_string(latest_line) +
           "'s");
  }
}

// Takes in one PCM buffer and returns "" or why the line is damaged. Nothing is stored until the
// id, length, data and checksum have passed.
std::string TraceReader::State::read_pcm(const json& j) {
  using namespace trace_key;
  if (!whole(j[PCM], 1, UINT32_MAX)) return "a pcm line with a bad id";
  const auto id = j[PCM].get<std::uint32_t>();
  if (pcm_seen.count(id)) return "pcm " + std::to_string(id) + " given twice";
  if (!j.contains(LENGTH) || !whole(j[LENGTH], 0, UINT32_MAX) || !j.contains(BASE64) ||
      !j[BASE64].is_string())
    return "a pcm line without its length or data";
  std::vector<unsigned char> bytes;
  if (!decode_base64(j[BASE64].get_ref<const std::string&>(), bytes))
    return "pcm data that is not base64";
  // A double holds every 32-bit length exactly, so this comparison loses nothing.
  if (bytes.size() != j[LENGTH].get<double>()) return "pcm data of another length than it says";
  const std::uint64_t hash = fnv1a(bytes);
  if (j.contains(FNV1A)) {
    char hex[17];
    // The checksum is compared as text: 16 lower-case hex digits with leading zeros, which with
    // the ending null fill the 17 bytes.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    if (!j[FNV1A].is_string() || j[FNV1A].get<std::string>() != hex)
      return "pcm data whose checksum does not match";
  }
  // Length and hash are kept even without keep_pcm, because later descriptors and changes are
  // checked against them. This must come before the move below, which takes the bytes away.
  pcm_seen[id] = {static_cast<std::uint32_t>(bytes.size()), hash};
  if (keep_pcm) pcm[id] = std::move(bytes);
  return "";
}

// Refuses a descriptor that disagrees with the PCM it names. An argument that is not an object has
// nothing to check; an object must have its length field, as at() throws without it.
void TraceReader::State::check_descriptor(const std::string& entry, const TraceValue& d) {
  if (d.kind != TraceValue::Object) return;
  const auto length = static_cast<std::uint32_t>(d.fields.at(trace_key::LENGTH));
  if (d.has(trace_key::PCM)) {
    const auto id = static_cast<std::uint32_t>(d.fields.at(trace_key::PCM));
    const auto found = pcm_seen.find(id);
    if (found == pcm_seen.end())
      refuse(entry + ": pcm " + std::to_string(id) + " not given before");
    if (found->second.first != length)
      refuse(entry + ": a descriptor of " + std::to_string(length) + " bytes whose pcm " +
             std::to_string(id) + " holds " + std::to_string(found->second.first));
  } else if (!d.data.empty() && length > kMaxStandInBytes) {
    // Only data that was present but not stored needs silence in its place: a null data pointer
    // passes with any length. The shift turns the limit's bytes into the 64 of the message.
    refuse(entry + ": a descriptor of " + std::to_string(length) +
           " bytes whose data the trace did not store, more than the " +
           std::to_string(kMaxStandInBytes >> 20) + " MB of silence a replay stands in");
  }
}

// Missing or malformed fields are damage and return a reason; a whole line that contradicts
// earlier ones is refused. The PCM must be as long as the data it replaces, so 4000 bytes cannot
// stand for a sample set with 8000.
std::string TraceReader::State::read_change(const json& j) {
  using namespace trace_key;
  if (!j[CHANGED].is_string() || !is_handle_text(j[CHANGED].get<std::string>()))
    return "a changed-content line without its sample";
  if (!j.contains(TIME) || !whole(j[TIME], 0, UINT32_MAX))
    return "a changed-content line without its time";
  if (!j.contains(PCM) || !whole(j[PCM], 1, UINT32_MAX))
    return "a changed-content line without its pcm";
  change = {};
  change.line = number;
  change.ms = j[TIME].get<std::uint32_t>();
  change.sample = j[CHANGED].get<std::string>();
  change.pcm = j[PCM].get<std::uint32_t>();
  const auto found = pcm_seen.find(change.pcm);
  if (found == pcm_seen.end()) refuse("pcm " + std::to_string(change.pcm) + " not given before");
  // Only a set-data call with result 1 and stored PCM leaves an entry here; see read_call.
  const auto sample = sample_length.find(change.sample);
  if (sample == sample_length.end())
    refuse("changed content of sample " + change.sample + ", which set-data gave no data");
  if (sample->second != found->second.first)
    refuse("changed content of sample " + change.sample + ": pcm " + std::to_string(change.pcm) +
           " holds " + std::to_string(found->second.first) + " bytes, its data " +
           std::to_string(sample->second));
  timed_at(change.ms);
  return "";
}

// Has no way to report damage: a missing or bad number reads as 0, a bad text as "", and a
// provider index out of range leaves provider 0.
void TraceReader::State::read_output(const json& j) {
  using namespace trace_key;
  TraceOutput o;
  o.line = number;
  const auto natural = [&](const char* key) -> unsigned {
    return j.contains(key) && whole(j[key], 0, UINT32_MAX) ? j[key].get<unsigned>() : 0;
  };
  if (whole(j[OUTPUT], 0, static_cast<double>(header.providers.size()) - 1))
    o.provider = j[OUTPUT].get<int>();
  o.rate = natural(RATE);
  o.bits = natural(BITS);
  o.channels = natural(CHANNELS);
  if (j.contains(SPEAKERS) && j[SPEAKERS].is_string()) o.speakers = j[SPEAKERS].get<std::string>();
  if (j.contains(SOURCE) && j[SOURCE].is_string()) o.source = j[SOURCE].get<std::string>();
  // Only the last ones matter to a replay; an application that activates without end
  // does not grow the list.
  if (outputs.size() >= 256) outputs.erase(outputs.begin());
  outputs.push_back(std::move(o));
}

// Rebuilds a call from its site's last one. The line carries only what it replaces, and the new
// values are written back into the site, so the next compact line builds on this one. Without
// arguments or a result in the line, the site's are repeated.
std::string TraceReader::State::read_compact(const json& j, TraceCall& c) {
  using namespace trace_key;
  const auto found = sites.find(j[SITE].get<int>());
  if (found == sites.end()) return "a call of site " + j[SITE].dump() + ", not defined before";
  Site& site = found->second;
  c.provider = site.provider;
  c.entry = site.entry;
  c.thread = site.thread;
  const EntryInfo& info = entries();
  const std::string& sig = info.signatures[static_cast<std::size_t>(c.entry)];
  const std::size_t arity = sig.find('>');
  const std::string& e = info.names[static_cast<std::size_t>(c.entry)];
  if (j.contains(ARGS)) {
    // The first argument is left out of the line and stays the site's, hence arity - 1 values.
    // Testing for 0 first keeps that subtraction from wrapping.
    if (!j[ARGS].is_array() || arity == 0 || j[ARGS].size() != arity - 1)
      return e + " with other than " + std::to_string(arity) + " arguments";
    for (std::size_t i = 1; i < arity; ++i) {
      if (sig[i] == 'd') return e + ": a descriptor in a compact line";
      // A signature "hif>i" has arity 3: the line's value 0 goes to argument index 1, named
      // "argument 2" in a message, and the result's kind is the letter after '>'. read_full gave
      // site.args its full size.
      const std::string why = take(j[ARGS][i - 1], sig[i], site.args[i]);
      if (!why.empty()) return e + " argument " + std::to_string(i + 1) + ": " + why;
    }
  }
  if (j.contains(RESULT)) {
    const std::string why = take(j[RESULT], sig[arity + 1], site.result);
    if (!why.empty()) return e + " result: " + why;
  }
  c.args = site.args;
  c.result = site.result;
  return "";
}

// Reads a call that spells out its provider, entry, arguments and result, and defines the site if
// it names one.
std::string TraceReader::State::read_full(const json& j, TraceCall& c) {
  using namespace trace_key;
  if (!j.contains(PROVIDER) ||
      !whole(j[PROVIDER], 0, static_cast<double>(header.providers.size()) - 1))
    return "a call without a provider of the header's";
  if (!j.contains(ENTRY) || !j[ENTRY].is_string()) return "a call without its entry";
  const EntryInfo& info = entries();
  const auto found = info.index.find(j[ENTRY].get<std::string>());
  if (found == info.index.end()) return "an unknown entry " + quoted(j[ENTRY].get<std::string>());
  const std::string& sig = info.signatures[static_cast<std::size_t>(found->second)];
  const std::size_t arity = sig.find('>');
  const std::string& e = found->first;
  if (!j.contains(ARGS) || !j[ARGS].is_array() || j[ARGS].size() != arity)
    return e + " with other than " + std::to_string(arity) + " arguments";
  c.provider = j[PROVIDER].get<int>();
  c.entry = found->second;
  if (j.contains(THREAD)) {
    // The bound lies below 2 to the 64th, so the value fits the unsigned 64-bit id.
    if (!whole(j[THREAD], 0, 1.8e19)) return "a call with a bad thread id";
    c.thread = j[THREAD].get<std::uint64_t>();
  }
  c.args.resize(arity);
  for (std::size_t i = 0; i < arity; ++i) {
    const std::string why = take(j[ARGS][i], sig[i], c.args[i]);
    if (!why.empty()) return e + " argument " + std::to_string(i + 1) + ": " + why;
  }
  if (!j.contains(RESULT)) return "a call without its result";
  const std::string why = take(j[RESULT], sig[arity + 1], c.result);
  if (!why.empty()) return e + " result: " + why;
  if (j.contains(SITE)) {
    // Done last, so that a damaged line defines no site. A number used before is overwritten, and
    // later compact lines follow the new definition.
    Site& site = sites[j[SITE].get<int>()];
    site.provider = c.provider;
    site.entry = c.entry;
    site.thread = c.thread;
    site.args = c.args;
    site.result = c.result;
  }
  return "";
}

// A site without an entry marks a compact line; with an entry, the line is a full one that defines
// the site. The call is built in `c` and replaces `call` only once everything has passed.
std::string TraceReader::State::read_call(const json& j) {
  using namespace trace_key;
  const bool compact = j.contains(SITE) && !j.contains(ENTRY);
  // Comes before either reader, as both convert the site to int unchecked.
  if (j.contains(SITE) && !whole(j[SITE], 0, kMaxSite)) return "a call with a bad site";
  TraceCall c;
  c.line = number;
  if (j.contains(TIME)) {
    if (!whole(j[TIME], 0, UINT32_MAX)) return "a call without its time";
    c.ms = j[TIME].get<std::uint32_t>();
  } else {
    // A compact line without a time is at the time of the call before it.
    if (!compact || !timed) return "a call without its time";
    // `call` still holds the previous call here: after one at 1200 ms, a compact line without a
    // time is at 1200 too.
    c.ms = call.ms;
  }
  const std::string why = compact ? read_compact(j, c) : read_full(j, c);
  if (!why.empty()) return why;
  const EntryInfo& info = entries();
  const std::string& e = info.names[static_cast<std::size_t>(c.entry)];
  const std::string& sig = info.signatures[static_cast<std::size_t>(c.entry)];
  for (std::size_t i = 0; i < c.args.size(); ++i)
    if (sig[i] == 'd') check_descriptor(e, c.args[i]);
  timed_at(c.ms);
  // Remembers how long the sample's data is, for read_change. Any other outcome, be it another
  // result, no descriptor or data that was not stored, forgets the old length, so that a later
  // change is not checked against data since replaced.
  if (e == "K3D_set_3D_sample_data" && c.args[0].kind == TraceValue::Text) {
    const TraceValue& d = c.args[1];
    if (c.result.kind == TraceValue::Number && c.result.number == 1 &&
        d.kind == TraceValue::Object && d.has(PCM))
      sample_length[c.args[0].text] = static_cast<std::uint32_t>(d.fields.at(LENGTH));
    else
      sample_length.erase(c.args[0].text);
  }
  call = std::move(c);
  return "";
}

TraceReader::TraceReader(std::istream& in, const std::string& name, bool keep_pcm, std::string head)
    : s_(std::make_unique<State>(in, name, keep_pcm, std::move(head))) {
  using namespace trace_key;
  const std::string at = printable(name) + ": line 1: ";
  std::string line;
  if (!s_->getline(line)) throw TraceError(at + "empty, not a k3d trace");
  s_->number = 1;
  // An editor may have put a byte-order mark before it.
  if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  // With exceptions off, text that does not parse gives a discarded value, tested next.
  const json h = json::parse(line, nullptr, false);
  if (h.is_discarded() || !h.is_object() || !h.contains(HEADER))
    throw TraceError(at + "not a k3d trace (no \"k3d_trace\" header)");
  if (!whole(h[HEADER], 1, 2))
    throw TraceError(at + "a trace of version " + printable(h[HEADER].dump()) +
                     "; this k3dplay reads versions 1 and 2");
  TraceHeader& t = s_->header;
  t.version = h[HEADER].get<int>();
  // At least one provider must be listed: the range checks on provider indexes use size() - 1 as
  // their upper bound.
  if (!h.contains(PROVIDERS) || !h[PROVIDERS].is_array() || h[PROVIDERS].empty() ||
      h[PROVIDERS].size() > 16)
    throw TraceError(at + "the header lists no providers");
  for (const json& p : h[PROVIDERS]) {
    if (!p.is_string()) throw TraceError(at + "a provider name that is not text");
    t.providers.push_back(p.get<std::string>());
  }
  // The process id and load time are optional; a missing or bad one stays 0 and does not refuse
  // the trace.
  if (h.contains(PID) && whole(h[PID], 0, UINT32_MAX)) t.pid = h[PID].get<std::uint32_t>();
  if (h.contains(LOAD_MS) && whole(h[LOAD_MS], 0, UINT32_MAX))
    t.start_ms = h[LOAD_MS].get<std::uint32_t>();
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
TraceReader::~TraceReader() = default;

const TraceHeader& TraceReader::header() const { return s_->header; }
const TraceCall& TraceReader::call() const { return s_->call; }
const TraceChange& TraceReader::change() const { return s_->change; }
const std::vector<unsigned char>* TraceReader::pcm(std::uint32_t id) const {
  const auto found = s_->pcm.find(id);
  return found == s_->pcm.end() ? nullptr : &found->second;
}
// Counts from pcm_seen, so it is right without keep_pcm as well.
std::size_t TraceReader::pcm_count() const { return s_->pcm_seen.size(); }
std::uint64_t TraceReader::pcm_fnv1a(std::uint32_t id) const {
  const auto found = s_->pcm_seen.find(id);
  // An id not read so far gives 0.
  return found == s_->pcm_seen.end() ? 0 : found->second.second;
}
const std::string& TraceReader::damage() const { return s_->damage; }
std::size_t TraceReader::lines() const { return s_->number; }
unsigned TraceReader::step_ms() const { return s_->step; }
const std::vector<TraceOutput>& TraceReader::outputs() const { return s_->outputs; }
bool TraceReader::closed() const { return s_->closed; }

// Reads on until a line gives a call or a change. The order of the tests matters: a
// changed-content line also carries a pcm key, and a closing line may carry a step, so the more
// telling key must decide.
TraceReader::Kind TraceReader::next() {
  using namespace trace_key;
  State& s = *s_;
  std::string line;
  while (!s.ended && s.getline(line)) {
    ++s.number;
    // A crash can leave the last line without its end; it is read like any other.
    const json j = json::parse(line, nullptr, false);
    std::string why;
    // End stands for "nothing to return yet": PCM, output and step lines leave it so, and the loop
    // goes on.
    Kind kind = End;
    if (j.is_discarded() || !j.is_object()) {
      why = "not a JSON object (cut short?)";
    } else if (j.contains(PCM) && !j.contains(ENTRY) && !j.contains(CHANGED)) {
      why = s.read_pcm(j);
    } else if (j.contains(CHANGED)) {
      why = s.read_change(j);
      kind = Change;
    } else if (j.contains(OUTPUT)) {
      s.read_output(j);
    } else if (j.contains(END)) {
      // Keeps the smallest step, with 0 meaning none so far: 20, 10, 15 leaves 10.
      if (j.contains(STEP) && whole(j[STEP], 1, 1e9) &&
          (!s.step || j[STEP].get<unsigned>() < s.step))
        s.step = j[STEP].get<unsigned>();
      s.closed = true;
    } else if (j.contains(STEP)) {
      if (whole(j[STEP], 1, 1e9) && (!s.step || j[STEP].get<unsigned>() < s.step))
        s.step = j[STEP].get<unsigned>();
    } else if (j.contains(UPTO)) {
      // Where a flush ended: nothing for a reader to do.
    } else if (j.contains(TIME) || j.contains(ENTRY) || j.contains(SITE) || j.contains(ARGS)) {
      // Any one of a call's keys is enough to come here, so a call that lacks the others counts as
      // damage and is not skipped as unknown.
      why = s.read_call(j);
      kind = Call;
    }
    // Any other object is a record this reader does not know: skipped.
    if (!why.empty()) {
      s.damage = "line " + std::to_string(s.number) + ": " + why;
      // Later calls of next() return End without reading on, since compact lines after a lost one
      // could build on stale site values.
      s.ended = true;
      return End;
    }
    if (kind != End) return kind;
  }
  s.ended = true;
  return End;
}

}  // namespace k3dplay
