// `k3dplay check TRACE`: what a trace holds, and each call the module's log warned about (or
// would have), worded as the log words it, from the trace's own fields. The trace is read once,
// as it comes.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "entry/k3d_api.h"
#include "entry/trace_keys.h"
#include "platform/dsound.h"
#include "tools/k3dplay/replay.h"
#include "tools/k3dplay/scene.h"

namespace k3dplay {

namespace {

// Pads with zeros to 16 digits, so 255 gives 00000000000000ff and two hashes in one warning
// compare digit by digit.
std::string hex_text(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// A float as the trace wrote it.
std::string float_text(const TraceValue& v) {
  // Text goes through unchanged, which is how "nan" reaches a warning.
  if (v.kind == TraceValue::Text) return v.text;
  char b[32];
  // Narrowing to float first gives the shortest text that reads back as the same float: 0.1f
  // prints as 0.1, where its double value would print as 0.10000000149011612. to_chars writes no
  // NUL, so the string is cut at r.ptr.
  const auto r = std::to_chars(b, b + sizeof b, static_cast<float>(v.number));
  return std::string(b, r.ptr);
}

// A NaN is recognised by its text, not by the number field, so a test with std::isnan on number
// would not replace this one.
bool is_nan(const TraceValue& v) { return v.kind == TraceValue::Text && v.text == "nan"; }

// Cuts toward zero, so 22050.9 gives 22050. The value must fit a long long, which a NaN or an
// infinity does not.
std::string integer(double v) { return std::to_string(static_cast<long long>(v)); }

// What the module knows of each handle it gave, as the trace shows it.
struct Handle {
  bool listener = false;
  // Index into the header's providers. A call is the owner's when its own provider has the same
  // index.
  int provider = 0;
  bool held = true;  // samples: allocated and not released since
  // True only after an accepted set-data with an address and a length above 0. A release or a
  // refused set-data clears it, and a start without it is warned about.
  bool has_data = false;
  std::string data;  // the address set-data gave
  // length only serves the wording of the changed-content warning; pcm is the number by which the
  // reader finds the content's hash.
  std::uint32_t length = 0, pcm = 0;
};

// The other fields keep their defaults, so a handle text that is given out a second time starts
// with no data and counts as held.
Handle handle(bool listener, int provider) {
  Handle h;
  h.listener = listener;
  h.provider = provider;
  return h;
}

// The entries that take a sample handle, by how the module finds the sample: through the
// provider bound to the table (set-data and the like), through any provider (the entries
// every table shares), or as a listener or a sample (the 3D object entries).
enum class HandleKind { None, Bound, Shared, Object };

struct EntryRule {
  HandleKind kind = HandleKind::None;
  std::size_t arg = 0;  // which argument is the handle
};

// The named sets are tested first because the last test is broad: whatever still reaches it with a
// signature starting in 'h' becomes Shared with the handle as argument 0. K3D_set_3D_EOS needs its
// own line because its handle is argument 1.
EntryRule rule_of(const std::string& e) {
  static const std::set<std::string> bound = {
      "K3D_set_3D_sample_data", "K3D_set_3D_sample_distances", "K3D_set_3D_sample_cone"};
  static const std::set<std::string> object = {
      "K3D_set_3D_position",    "K3D_set_3D_velocity",    "K3D_set_3D_velocity_vector",
      "K3D_set_3D_orientation", "K3D_3D_position",        "K3D_3D_velocity",
      "K3D_3D_orientation",     "K3D_3D_update_position", "K3D_3D_auto_update_position"};
  // These return an empty rule, so call() does not check their handle; left to the signature test
  // below, they could be classed as Shared.
  static const std::set<std::string> none = {"K3D_3D_close_listener", "K3D_3D_close_object"};
  if (bound.count(e)) return {HandleKind::Bound, 0};
  if (object.count(e)) return {HandleKind::Object, 0};
  if (none.count(e)) return {};
  if (e == "K3D_set_3D_EOS") return {HandleKind::Shared, 1};
  const std::string& sig = trace_entry_signature(trace_entry_index(e));
  if (!sig.empty() && sig[0] == 'h') return {HandleKind::Shared, 0};
  return {};
}

// Why the module refuses a descriptor, as the module tests it; "" when it is sound.
std::string refusal_of(const TraceValue& d) {
  // The first failing test decides, so a descriptor with format 2 and two channels is reported
  // only for its format. This test must stay first: the others read the fields with at(), which
  // throws when a key is absent.
  if (d.kind != TraceValue::Object) return "Null sample descriptor";
  const auto f = [&](const char* k) { return d.fields.at(k); };
  if (f(trace_key::FORMAT) != 1) return "Not linear PCM data";
  if (f(trace_key::CHANNELS) != 1) return "Not monaural data";
  if (f(trace_key::BITS) != 8 && f(trace_key::BITS) != 16) return "Not 8- or 16-bit data";
  // Zero is below the minimum as well, so it has to be tested before the range to get its own
  // wording.
  if (f(trace_key::RATE) == 0) return "Sample rate of 0 Hz";
  if (f(trace_key::RATE) < ds::DSBFREQUENCY_MIN || f(trace_key::RATE) > ds::DSBFREQUENCY_MAX)
    return "Sample rate outside " + std::to_string(ds::DSBFREQUENCY_MIN) + ".." +
           std::to_string(ds::DSBFREQUENCY_MAX) + " Hz";
  // A null address with length 0 passes as sound; set_data() then records the sample as having no
  // data.
  if (d.data.empty() && f(trace_key::LENGTH) > 0) return "Null data with a nonzero length";
  return "";
}

// Needs an object descriptor with all of these keys, since at() throws on an absent one. Callers
// test the kind first.
std::string descriptor_fields(const TraceValue& d) {
  const auto f = [&](const char* k) { return integer(d.fields.at(k)); };
  return "format " + f(trace_key::FORMAT) + ", data " + (d.data.empty() ? "0x0" : d.data) +
         ", length " + f(trace_key::LENGTH) + ", rate " + f(trace_key::RATE) + ", bits " +
         f(trace_key::BITS) + ", channels " + f(trace_key::CHANNELS);
}

// Most rows kept for the report; the count goes on beyond it.
constexpr std::size_t kMaxRows = 10000;

// Follows the trace with one record per handle text and compares each call with it. The caller
// must set the origin before the first call and pass a change before the start it belongs to. It
// keeps references to the header and the reader, so both must outlive it, and the reader must
// still be able to give PCM hashes while calls come in.
class Checker {
 public:
  Checker(const TraceHeader& header, const TraceReader& reader) : header_(header), reader_(reader) {
    // Rules are worked out once per entry, in the order of trace_entry_names(), so that call() can
    // index them with the same number it uses for the name.
    for (const std::string& e : trace_entry_names()) rules_.push_back(rule_of(e));
  }

  // Checks the handle first and stops there if the module would ignore the call, so an ignored
  // call neither changes a record nor has its values checked for NaN. Otherwise one branch at most
  // updates the record or warns, and the NaN check follows.
  void call(const TraceCall& c) {
    const std::string& e = trace_entry_names()[static_cast<std::size_t>(c.entry)];
    const EntryRule rule = rules_[static_cast<std::size_t>(c.entry)];
    Handle* h = nullptr;
    // A handle that is not text is not looked up: h stays null, and the branches that need a
    // record are passed over.
    if (rule.kind != HandleKind::None && c.args[rule.arg].kind == TraceValue::Text) {
      const std::string& text = c.args[rule.arg].text;
      const auto found = handles_.find(text);
      h = found == handles_.end() ? nullptr : &found->second;
      if (!handle_ok(c, rule.kind, text, h)) {
        // The change goes with the ignored call; kept, it could be blamed on a later start of the
        // same sample.
        pending_change_.reset();
        return;
      }
    }
    const bool start = e == "K3D_start_3D_sample" || e == "K3D_resume_3D_sample";
    if (e == "K3D_allocate_3D_sample_handle") {
      if (c.result.kind == TraceValue::Text) {
        // Assigns rather than inserts, so a handle given out again loses what its earlier use left
        // behind.
        handles_[c.result.text] = handle(false, c.provider);
      } else {
        // A result that is not text means the allocation failed. Only samples of the calling
        // provider that are not released are counted; listeners take no place among them.
        std::size_t held = 0;
        for (const auto& [text, s] : handles_)
          held += !s.listener && s.held && s.provider == c.provider;
        warn(c, "all " + std::to_string(held) + " samples are taken");
      }
    } else if (e == "K3D_3D_open_listener" && c.result.kind == TraceValue::Text) {
      handles_[c.result.text] = handle(true, c.provider);
    } else if (e == "K3D_release_3D_sample_handle" && h) {
      // The record stays in the map, so that a later use is reported as a use after release and
      // not as an unknown handle.
      h->held = false;
      h->has_data = false;
    } else if (e == "K3D_set_3D_sample_data" && h) {
      set_data(c, *h);
    } else if (start && h && !h->has_data) {
      // This case comes before the changed-content one, which needs the length, address and hash
      // of an accepted set-data.
      warn(c, "sample " + c.args[0].text +
                  " has no data (set-data has not given it any): nothing plays");
    } else if (start && h && pending_change_ && pending_change_->sample == c.args[0].text) {
      warn(c, "sample " + c.args[0].text + ": the " + std::to_string(h->length) + " bytes at " +
                  h->data + " changed since set-data (fnv1a " +
                  hex_text(reader_.pcm_fnv1a(h->pcm)) + ", now " +
                  hex_text(reader_.pcm_fnv1a(pending_change_->pcm)) +
                  "): what plays is the new content");
      // The new content becomes the known one, so the next change is compared with what played
      // last and not with what set-data gave.
      h->pcm = pending_change_->pcm;
    } else if (e == "K3D_set_3D_sample_playback_rate" && h &&
               (c.args[1].number < ds::DSBFREQUENCY_MIN ||
                c.args[1].number > ds::DSBFREQUENCY_MAX)) {
      warn(c, "rate " + integer(c.args[1].number) + " Hz is outside DirectSound's " +
                  std::to_string(ds::DSBFREQUENCY_MIN) + ".." +
                  std::to_string(ds::DSBFREQUENCY_MAX) + " Hz: the voice keeps its old rate");
    } else if ((e == "K3D_activate" || e == "K3D_startup" || e == "K3D_shutdown") &&
               c.result.number != double{K3D_RESULT_OK}) {
      warn(c, "returned " + integer(c.result.number));
    }
    nan_check(c, e);
    // A start uses up the pending change even when it named another sample.
    if (start) pending_change_.reset();
  }

  // Changed content comes before the start it goes with.
  void change(const TraceChange& ch) { pending_change_ = ch; }

  std::size_t count() const { return count_; }
  const std::vector<std::string>& rows() const { return rows_; }
  // Times in the rows count from here: with an origin of 5000 ms, a call at 6250 ms is shown at
  // 1.250 s.
  void set_origin(std::uint32_t ms) { first_ = ms; }

 private:
  void warn(const TraceCall& c, const std::string& text) {
    // The count rises before the test, so with 10003 warnings count() is 10003 and rows() holds
    // 10000, and the report ends with "(and 3 more)".
    if (count_++ >= kMaxRows) return;
    char at[48];
    std::snprintf(at, sizeof at, "line %zu, %.3f s: ", c.line, (c.ms - first_) / 1000.0);
    rows_.push_back(at + trace_entry_names()[static_cast<std::size_t>(c.entry)] + ": " + text);
  }

  // Whether the call reaches a sample (or, for the 3D object entries, the listener); warns
  // as the module does when it does not.
  bool handle_ok(const TraceCall& c, HandleKind kind, const std::string& text, Handle* h) {
    // False for an unknown handle too, so each case below also has to test h itself.
    const bool own = h && h->provider == c.provider;
    switch (kind) {
      case HandleKind::Bound:
        // Unlike the Shared case, another provider's sample is not reached here either, so both
        // tests end the call.
        if (!h || h->listener) {
          warn(c, "handle " + text + " is not a sample of this module: the call is ignored");
          return false;
        }
        if (!own) {
          warn(c, "handle " + text + " is another provider's sample: the call is ignored");
          return false;
        }
        break;
      case HandleKind::Object:
        // Another provider's sample is picked out first for its own wording. Another provider's
        // listener falls through to the next test and is treated like an unknown handle.
        if (h && !own && !h->listener) {
          warn(c, "handle " + text +
                      " is another provider's sample, not this one's listener or sample: the call "
                      "is ignored");
          return false;
        }
        if (!h || (h->listener && !own)) {
          warn(c, "handle " + text +
                      " is neither this provider's listener nor a sample: the call is ignored");
          return false;
        }
        break;
      case HandleKind::Shared:
        // Only the calling provider's own listener is named as one; another's gets the wording of
        // an unknown handle below.
        if (h && h->listener && own) {
          warn(c, "handle " + text + " is the listener, not a sample: the call is ignored");
          return false;
        }
        if (!h || h->listener) {
          warn(c, "handle " + text + " is not a sample of this module: the call is ignored");
          return false;
        }
        // Warns without returning, because the call still takes effect: a release made through the
        // wrong provider marks the sample as released all the same.
        if (!own)
          warn(c, "handle " + text + " is a sample of " +
                      printable(header_.providers[static_cast<std::size_t>(h->provider)]) +
                      ", not of this provider: the call goes to that sample");
        break;
      case HandleKind::None: break;
    }
    // h cannot be null here: each case above has returned on null, and call() does not come here
    // with None.
    if (!h->listener && !h->held) {
      warn(c, "sample " + text +
                  " is released (not allocated now): the handle is used after its release");
      return false;
    }
    return true;
  }

  void set_data(const TraceCall& c, Handle& h) {
    const TraceValue& d = c.args[1];
    // Success is the number 1; any other result goes on to the refusal below.
    if (c.result.kind == TraceValue::Number && c.result.number == 1) {
      // The module can accept a descriptor that has nothing to play. The kind is tested first so
      // that at() is not used on a null descriptor.
      h.has_data =
          d.kind == TraceValue::Object && !d.data.empty() && d.fields.at(trace_key::LENGTH) > 0;
      h.data = d.data;
      h.length = h.has_data ? static_cast<std::uint32_t>(d.fields.at(trace_key::LENGTH)) : 0;
      h.pcm = d.has(trace_key::PCM) ? static_cast<std::uint32_t>(d.fields.at(trace_key::PCM)) : 0;
      return;
    }
    // A refused set-data also takes away what an earlier one gave, so a start after it is warned
    // about.
    h.has_data = false;
    // The reason is worked out again from the recorded fields. When none is found, the descriptor
    // was not the cause, and the last wording says so.
    const std::string why = refusal_of(d);
    if (d.kind != TraceValue::Object)
      warn(c, "descriptor refused: " + why);
    else if (!why.empty())
      warn(c, "descriptor refused: " + why + " (" + descriptor_fields(d) + ")");
    else
      warn(c, "refused though its descriptor is sound: no voice could be made for it (" +
                  descriptor_fields(d) + ")");
  }

  void nan_check(const TraceCall& c, const std::string& e) {
    // Argument 0 is the handle, so the values start at 1; an orientation covers arguments 1 to 6.
    std::size_t from = 1, count = 0;
    std::string what;
    if (e == "K3D_set_3D_position") {
      what = "position", count = 3;
    } else if (e == "K3D_set_3D_velocity_vector") {
      what = "velocity", count = 3;
    } else if (e == "K3D_set_3D_velocity") {
      what = "velocity", count = 4;
    } else if (e == "K3D_set_3D_orientation") {
      what = "orientation", count = 6;
    } else {
      return;
    }
    bool nan = false;
    std::string values;
    for (std::size_t i = from; i < from + count && i < c.args.size(); ++i) {
      // The loop goes on after a NaN is found, so that the warning shows the whole set, as in
      // "position (1, nan, 3)".
      nan = nan || is_nan(c.args[i]);
      values += (values.empty() ? "" : ", ") + float_text(c.args[i]);
    }
    if (nan) warn(c, what + " (" + values + ") has a NaN: DirectSound is given it as it is");
  }

  const TraceHeader& header_;
  const TraceReader& reader_;
  std::vector<EntryRule> rules_;  // by entry
  std::map<std::string, Handle> handles_;
  // Holds one change at most: a second one before a start replaces the first.
  std::optional<TraceChange> pending_change_;
  std::uint32_t first_ = 0;
  std::size_t count_ = 0;
  std::vector<std::string> rows_;
};

}  // namespace

// head holds the bytes already taken from the stream to recognise the trace, and the reader gets
// them back here. The status is 1 only for a damaged trace; warnings about calls leave it at 0.
int check_trace_command(const std::string& name, std::istream& in, std::string head) {
  TraceReader reader(in, name, false, std::move(head));
  const TraceHeader& header = reader.header();
  const auto& names = trace_entry_names();
  Checker checker(header, reader);
  std::map<int, std::size_t> per_provider;
  std::map<int, std::size_t> per_entry;
  std::set<std::string> samples;
  std::size_t calls = 0;
  std::uint32_t first = 0, last = 0;
  for (TraceReader::Kind k; (k = reader.next()) != TraceReader::End;) {
    if (k == TraceReader::Change) {
      checker.change(reader.change());
      continue;
    }
    const TraceCall& c = reader.call();
    // The origin must be set before checker.call() below, as the first call may already cause a
    // warning.
    if (calls++ == 0) {
      first = last = c.ms;
      checker.set_origin(first);
    }
    // The maximum keeps a call with an earlier time from shortening the reported span.
    last = std::max(last, c.ms);
    ++per_provider[c.provider];
    ++per_entry[c.entry];
    // A set, because a released handle can be given out again: three allocations that return the
    // same text count as one.
    if (c.result.kind == TraceValue::Text &&
        names[static_cast<std::size_t>(c.entry)] == "K3D_allocate_3D_sample_handle")
      samples.insert(c.result.text);
    checker.call(c);
  }
  std::printf("%s: k3d trace version %d, process %u, %zu calls over %.3f s, %zu PCM buffers\n",
              printable(name).c_str(), header.version, header.pid, calls, (last - first) / 1000.0,
              reader.pcm_count());
  std::printf("providers:\n");
  for (const auto& [p, n] : per_provider)
    std::printf("  %s: %zu calls\n",
                printable(header.providers[static_cast<std::size_t>(p)]).c_str(), n);
  std::printf("samples: %zu distinct handles\n", samples.size());
  std::printf("calls per entry:\n");
  for (const auto& [e, n] : per_entry)
    std::printf("  %-34s %zu\n", names[static_cast<std::size_t>(e)].c_str(), n);
  std::printf("the log would warn about %zu calls%s\n", checker.count(),
              checker.count() ? ":" : "");
  for (const std::string& w : checker.rows()) std::printf("  %s\n", w.c_str());
  if (checker.count() > checker.rows().size())
    std::printf("  (and %zu more)\n", checker.count() - checker.rows().size());
  // A damaged trace is left out, since its missing end is explained by the damage message below.
  if (header.version >= 2 && !reader.closed() && reader.damage().empty())
    std::printf(
        "the trace has no end line: the module was not unloaded (the program exited without "
        "unloading it, or crashed or was killed); it is whole up to its last \"upto\" line\n");
  // Comes after the report, so whatever was read before the damage is still shown.
  if (!reader.damage().empty()) {
    std::fprintf(stderr, "k3dplay: warning: %s: %s; the trace ends there\n",
                 printable(name).c_str(), reader.damage().c_str());
    return 1;
  }
  return 0;
}

}  // namespace k3dplay
