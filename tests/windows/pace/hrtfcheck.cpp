// Judges what k3d-hrtf-play left: its capture (Wine's output) and its events (host times of
// each call), and optionally native renders of the same bursts by k3dplay.
//
//   k3d-hrtfcheck CAPTURE.wav EVENTS [--reference PROVIDER RENDER.wav]...
//
// Each provider's marker (a burst played straight on the host's DirectSound) ties the host's
// clock to the capture; a burst's delay is how much later than that it sounds, the move's how
// much later the sides swap. A provider on the built-in renderer must sound as a head hears:
// at the sides the far ear 2 to 25 dB below the near one and 0.4 to 0.9 ms later, front and
// back at least 3 dB apart in some octave band from 1 kHz up. One on the system's DirectSound
// (Wine's) pans: at the sides the far ear 30 dB down or silent, front and back alike (1 dB).
// Against a render: the delay between the ears within 0.05 ms, their level difference within
// 1.5 dB, each ear's octave bands from 500 Hz to 8 kHz within 2 dB.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analyze.h"
#include "hrtf.h"
#include "wav.h"

namespace {

// Every verdict passes through check(), which keeps these two counts; main's exit status rests on
// failures alone, so a problem that is only printed does not fail the run.
int checks = 0, failures = 0;

// Hands ok back so that a caller can record a verdict and branch on it: main skips a provider
// whose marker is missing after one failure, instead of failing each of its bursts as well.
bool check(bool ok, const std::string& what) {
  ++checks;
  if (!ok) ++failures;
  std::printf("%s  %s\n", ok ? "PASS" : "FAIL", what.c_str());
  return ok;
}

// Declared apart from its definition because GCC takes the attribute only on a declaration; with
// it the compiler checks each call's arguments against the format.
std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* format, ...) {
  // vsnprintf cuts a longer message at 511 characters and still terminates it.
  char b[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(b, sizeof b, format, ap);
  va_end(ap);
  return b;
}

// data points into file's buffer, and runs holds frame numbers counted from data. Leave file
// unchanged after load(), and do not copy a Sound: the copy's data would still point into the
// first one's buffer.
struct Sound {
  wav::Format format;
  std::vector<std::uint8_t> file;
  const std::uint8_t* data = nullptr;
  std::size_t frames = 0;
  std::vector<wav::Run> runs;

  // Anything but two channels is turned down because channel 0 is taken for the left ear and
  // channel 1 for the right throughout.
  bool load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const wav::Header h = wav::parse_header(file.data(), file.size());
    if (h.status != wav::Header::ok || h.format.channels != 2) return false;
    format = h.format;
    data = file.data() + h.data_offset;
    std::size_t bytes = file.size() - h.data_offset;
    // A size of 0 is what k3d-pace writes before it knows the length, so the rest of the file is
    // then taken as samples. A size beyond the end of the file is ignored too, which keeps reads
    // inside the buffer.
    if (h.data_size != 0 && h.data_size < bytes) bytes = h.data_size;
    frames = bytes / format.block_align;
    // -50 dBFS, quiet stretches under 5 ms bridged.
    runs = wav::runs(format, data, 0, frames, 0.00316, format.rate / 200);
    return true;
  }
  // Negative times become frame 0, since converting a negative double to an unsigned type is
  // undefined. The result also serves as a length, as in hear_run().
  std::size_t frame_of(double seconds) const {
    return static_cast<std::size_t>(std::max(0.0, seconds) * format.rate);
  }
  // The end is clipped to the capture. A range that starts past it gives empty ears, which
  // hrtf::hear() reports as silent.
  hrtf::Ears ears(std::size_t from, std::size_t to) const {
    hrtf::Ears e;
    e.rate = format.rate;
    to = std::min(to, frames);
    for (std::size_t i = from; i < to; ++i) {
      const std::uint8_t* f = data + i * format.block_align;
      e.left.push_back(wav::sample_at(f, format, 0));
      e.right.push_back(wav::sample_at(f, format, 1));
    }
    return e;
  }
  // The first run that begins within [from, to), or null.
  const wav::Run* run_from(double from_frame, double to_frame) const {
    // Runs are stored in time order, so the first match is the earliest. The bounds are doubles
    // because a window around an early sound can start below frame 0, which an unsigned frame
    // number would wrap. The pointer stays valid as long as runs is not changed.
    for (const wav::Run& r : runs)
      if (static_cast<double>(r.begin) >= from_frame && static_cast<double>(r.begin) < to_frame)
        return &r;
    return nullptr;
  }
};

// The order matters to compare(): a render's runs carry no names and are matched to places in this
// order.
constexpr const char* kPlaces[] = {"right", "left", "front", "back"};
constexpr double kBurstSeconds = 0.4;

// A time of -1 means the events gave none. heard gets an entry only for a burst found in the
// capture, so readers look places up with find(); operator[] would add a silent one.
struct Provider {
  std::string name, renderer;
  long long marker_us = -1;
  std::map<std::string, long long> burst_us;
  long long move_us = -1;
  std::map<std::string, hrtf::Heard> heard;
  std::vector<double> delays_ms;
};

std::string level(double db) { return db <= -120 ? "silent" : text("%.1f dB", db); }

// A burst's middle, clear of the fades and of the resamplers' tails.
hrtf::Heard hear_run(const Sound& s, const wav::Run& r) {
  // Of a 0.4 s burst this keeps 30 ms to 350 ms after its start. At 48000 Hz that is 15360 frames,
  // enough for 14 half-overlapping spectra of 2048 points in band_levels().
  const std::size_t from = r.begin + s.frame_of(0.03);
  const std::size_t to = std::min<std::size_t>(r.end, r.begin + s.frame_of(kBurstSeconds - 0.05));
  // A run shorter than 30 ms would end before it starts here; it is cut down to one frame instead.
  return hrtf::hear(s.ears(from, std::max(from + 1, to)));
}

// Judges the sides only; front and back mean something only as a pair and are left to
// judge_front_back().
void judge_place(const std::string& who, bool builtin, const std::string& place,
                 const hrtf::Heard& h) {
  const std::string where = who + ": " + place;
  if (place == "right" || place == "left") {
    const bool right = place == "right";
    const double near_db = right ? h.right_db : h.left_db, far_db = right ? h.left_db : h.right_db;
    // right_lag_ms is positive when the right ear is later. For a source on the right the far ear
    // is the left one, so the sign turns: -0.6 ms there means the far ear is 0.6 ms late.
    const double far_lag = right ? -h.right_lag_ms : h.right_lag_ms;
    const std::string levels =
        text(" (left %s, right %s)", level(h.left_db).c_str(), level(h.right_db).c_str());
    if (builtin) {
      check(near_db - far_db >= 2 && near_db - far_db <= 25,
            where + text(": the far ear %.1f dB below the near one", near_db - far_db) + levels);
      check(far_lag >= 0.4 && far_lag <= 0.9,
            where + text(": the far ear %.3f ms later (correlation %.2f)", far_lag, h.correlation));
    } else {
      // No delay is checked here, as the lag means nothing once the far ear is silent. Such an ear
      // reads -200 dB, so a near ear at -20 dB gives 180 dB and passes.
      check(near_db - far_db >= 30,
            where + text(": panned, the far ear %.1f dB below", near_db - far_db) + levels);
    }
  }
}

void judge_front_back(const std::string& who, bool builtin, const Provider& p) {
  const auto f = p.heard.find("front"), b = p.heard.find("back");
  // A burst that was looked for and not found has already failed its own check in main, so nothing
  // is added here.
  if (f == p.heard.end() || b == p.heard.end()) return;
  const double most = hrtf::largest_band_difference(f->second, b->second, 1000);
  if (builtin)
    check(most >= 3,
          who + text(": front and back differ by up to %.1f dB in an octave band", most));
  else
    check(most <= 1, who + text(": front and back alike (%.2f dB apart at most)", most));
}

void compare(const std::string& who, const Provider& p, const Sound& render, bool builtin) {
  std::size_t k = 0;
  for (const char* place : kPlaces) {
    const auto c = p.heard.find(place);
    if (c == p.heard.end()) continue;
    if (k >= render.runs.size()) {
      check(false, who + ": the render has a run for " + place);
      // One failure stands for all the remaining places, since the render has no more runs to
      // offer.
      return;
    }
    const hrtf::Heard r = hear_run(render, render.runs[k++]);
    const hrtf::Heard& w = c->second;
    const std::string where = who + ": " + place + " against the render";
    // Lag and level difference need a signal in both ears of both recordings; with one ear near
    // silence they would compare noise.
    const bool both_ears =
        w.left_db > -80 && w.right_db > -80 && r.left_db > -80 && r.right_db > -80;
    if (builtin && both_ears)
      check(std::fabs(w.right_lag_ms - r.right_lag_ms) <= 0.05,
            where + text(": right ear's lag %.3f ms, rendered %.3f ms", w.right_lag_ms,
                         r.right_lag_ms));
    if (both_ears) {
      // Each difference is taken within one recording, so an overall gain between capture and
      // render cancels: -20 and -30 dB against -14 and -24 dB are both 10 dB. The octave bands
      // below are compared as absolute levels, where such a gain does count.
      const double dw = w.left_db - w.right_db, dr = r.left_db - r.right_db;
      check(std::fabs(dw - dr) <= 1.5,
            where + text(": left minus right %.1f dB, rendered %.1f dB", dw, dr));
    }
    double most = 0;
    std::string at;
    for (std::size_t b = 0; b < hrtf::kBandCount; ++b) {
      if (hrtf::kBands[b] < 500 || hrtf::kBands[b] > 8000) continue;
      const double pairs[2][2] = {{w.bands_left[b], r.bands_left[b]},
                                  {w.bands_right[b], r.bands_right[b]}};
      for (int ear = 0; ear < 2; ++ear) {
        // Skipped only when both are near silence. A band present in one recording and missing
        // from the other still counts, at its full difference.
        if (pairs[ear][0] < -80 && pairs[ear][1] < -80) continue;
        const double d = std::fabs(pairs[ear][0] - pairs[ear][1]);
        if (d > most) {
          most = d;
          at = text("%s ear at %g Hz", ear ? "right" : "left", hrtf::kBands[b]);
        }
      }
    }
    check(most <= 2, where + text(": octave bands 500 Hz..8 kHz within %.2f dB", most) +
                         (at.empty() ? "" : " (most: " + at + ")"));
  }
}

}  // namespace

// Exits with 0 when all checks pass, 1 when one fails, and 2 for wrong arguments or an unusable
// capture, before anything is judged.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: k3d-hrtfcheck CAPTURE.wav EVENTS [--reference PROVIDER RENDER.wav]...\n");
    return 2;
  }
  Sound cap;
  if (!cap.load(argv[1])) {
    std::fprintf(stderr, "k3d-hrtfcheck: %s: not a two-channel PCM WAV file\n", argv[1]);
    return 2;
  }
  std::map<int, std::string> references;
  for (int i = 3; i < argc; i += 3) {
    if (std::strcmp(argv[i], "--reference") != 0 || i + 2 >= argc) {
      std::fprintf(stderr, "k3d-hrtfcheck: expected --reference PROVIDER RENDER.wav\n");
      return 2;
    }
    // The key is the provider number as the events file writes it. Reports print that number plus
    // one, so "--reference 0" belongs to what is shown as provider 1.
    references[std::atoi(argv[i + 1])] = argv[i + 2];
  }

  std::ifstream in(argv[2]);
  std::map<int, Provider> providers;
  long long first_marker = -1;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string what;
    int index = -1;
    l >> what >> index;
    // Creates the provider at its first mention, so its lines may come in any order.
    Provider& p = providers[index];
    if (what == "provider") {
      l >> p.renderer;
      // The name is the rest of the line because it may contain spaces; the renderer before it is
      // a single word.
      std::getline(l >> std::ws, p.name);
    } else if (what == "marker") {
      l >> p.marker_us;
      // The first marker line in the file is paired with the first sound in the capture, so it has
      // to be the one played first.
      if (first_marker < 0) first_marker = p.marker_us;
    } else if (what == "burst") {
      std::string place;
      long long t = 0;
      l >> place >> t;
      p.burst_us[place] = t;
    } else if (what == "move") {
      l >> p.move_us;
    } else if (what == "refused") {
      std::string why;
      std::getline(l >> std::ws, why);
      check(false, text("provider %d activates (%s)", index, why.c_str()));
    }
  }
  // A blank line, or one with a single word, leaves index at -1 and its entry under that key.
  providers.erase(-1);
  if (cap.runs.empty() || first_marker < 0) {
    check(false, "the capture holds sound and the events a marker");
    std::printf("hrtfcheck: %d checks, %d failed\n", checks, failures);
    return 1;
  }
  std::printf("      capture: %u Hz, %.3f s, %zu runs of sound\n", cap.format.rate,
              static_cast<double>(cap.frames) / cap.format.rate, cap.runs.size());
  // The first sound of all is the first marker.
  const double f0 = static_cast<double>(cap.runs[0].begin);
  // Frames per microsecond, 0.048 at 48000 Hz.
  const double per_us = cap.format.rate / 1e6;
  std::vector<double> system_delays, builtin_delays, builtin_moves, system_moves;
  for (auto& [index, p] : providers) {
    const std::string who =
        text("provider %d (%s, %s)", index + 1, p.name.c_str(), p.renderer.c_str());
    if (p.marker_us < 0) continue;
    // The first marker only predicts where this one lies: 2 s later at 48000 Hz is f0 + 96000. The
    // run found near there becomes the provider's own anchor, fm, so that an offset between the
    // clocks does not build up from one provider to the next.
    const double expected_marker = f0 + static_cast<double>(p.marker_us - first_marker) * per_us;
    const wav::Run* m = cap.run_from(expected_marker - 0.03 * cap.format.rate,
                                     expected_marker + 0.2 * cap.format.rate);
    if (!check(m != nullptr, who + ": its marker is in the capture")) continue;
    const double fm = static_cast<double>(m->begin);
    const bool builtin = p.renderer == "builtin";
    for (const char* place : kPlaces) {
      const auto b = p.burst_us.find(place);
      if (b == p.burst_us.end()) continue;
      const double expected = fm + static_cast<double>(b->second - p.marker_us) * per_us;
      const wav::Run* r =
          cap.run_from(expected - 0.05 * cap.format.rate, expected + 0.25 * cap.format.rate);
      if (!check(r != nullptr, who + ": the " + place + " burst is in the capture")) continue;
      // Can be negative, down to -50 ms, because the search window opens before the expected
      // frame.
      const double delay = (static_cast<double>(r->begin) - expected) / cap.format.rate * 1000;
      (builtin ? builtin_delays : system_delays).push_back(delay);
      std::printf("      %s: %s burst sounds %.1f ms after its start call (marker-relative)\n",
                  who.c_str(), place, delay);
      // Has to be filled before judge_front_back() and compare(), which read the places from here.
      p.heard[place] = hear_run(cap, *r);
      judge_place(who, builtin, place, p.heard[place]);
    }
    judge_front_back(who, builtin, p);
    if (p.move_us >= 0) {
      const double expected = fm + static_cast<double>(p.move_us - p.marker_us) * per_us;
      const std::size_t step = cap.format.rate / 500;  // 2 ms
      // From the left (the left ear louder) to the right: the first window past the swap.
      bool on_left = false, found = false;
      double swapped = 0;
      for (std::size_t at =
               static_cast<std::size_t>(std::max(0.0, expected - 0.06 * cap.format.rate));
           at + step < cap.frames && at < expected + 0.4 * cap.format.rate; at += step) {
        const wav::Part part = wav::measure(cap.format, cap.data, at, at + step);
        // The left side must be heard first, or noise already on the right would pass for a swap.
        // The 3 dB margin both ways makes silence and a centred sound count as neither side.
        if (part.left_db > part.right_db + 3) on_left = true;
        if (on_left && part.right_db > part.left_db + 3) {
          // The time of the window's start, so it is no finer than the 2 ms step.
          swapped = (static_cast<double>(at) - expected) / cap.format.rate * 1000;
          found = true;
          break;
        }
      }
      if (check(found, who + ": the moved noise swaps from the left to the right"))
        std::printf("      %s: the sides swap %.1f ms after the position call\n", who.c_str(),
                    swapped);
      if (found) (builtin ? builtin_moves : system_moves).push_back(swapped);
    }
    const auto ref = references.find(index);
    if (ref != references.end()) {
      Sound render;
      if (check(render.load(ref->second), who + ": its render " + ref->second + " reads"))
        compare(who, p, render, builtin);
    }
  }
  const auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    // An empty list gives 0 rather than a division by zero, so the summary shows 0.0 ms for moves
    // when no swap was found.
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
  };
  // Against the marker each delay is off by Wine's mixing period (some 25 ms either way).
  if (!system_delays.empty() && !builtin_delays.empty())
    std::printf(
        "      delay: bursts on the built-in renderer sound %.1f ms after their start "
        "calls, on the system's DirectSound %.1f ms (the route adds %.1f ms); moves "
        "%.1f ms against %.1f ms (adds %.1f ms)\n",
        mean(builtin_delays), mean(system_delays), mean(builtin_delays) - mean(system_delays),
        mean(builtin_moves), mean(system_moves), mean(builtin_moves) - mean(system_moves));
  std::printf("hrtfcheck: %d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
