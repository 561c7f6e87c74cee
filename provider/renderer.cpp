/*
 * Decides at load whether each provider plays on the host's DirectSound or on the built-in
 * renderer, and carries that out at activation. renderer_start gathers the setting, the files
 * present and the Windows version into one shared plan, from which renderer_builtin_planned
 * derives a yes or no and a sentence saying why. renderer_open then loads the library if needed,
 * opens a renderer and swaps its objects into the ProviderState; renderer_close swaps the host's
 * back. renderer_start must come first, and open renderers must be closed before renderer_stop,
 * which clears the close entry.
 */
#include "provider/renderer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/host_lock.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/renderer.h"
#include "provider/provider_state.h"

namespace {

// ASCII only: the C runtime's tolower would follow the locale.
bool same_word(const char* a, U32 n, const char* b) {
  // The lengths are compared first because a is a slice with no terminator at n. Only a is folded,
  // so b has to be given in lower case.
  if (std::strlen(b) != n) return false;
  for (U32 i = 0; i < n; ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Cut to fit: a path may be long, a note only needs its beginning.
void put(char* out, U32 size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void put(char* out, U32 size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(out, size, format, ap);
  va_end(ap);
}

}  // namespace

RendererSetting parse_renderer_setting(const char* text) {
  if (!text) return RENDERER_UNKNOWN;
  while (blank(*text)) ++text;
  // The length is cut instead of the text, which stays untouched; "  Auto \n" is compared as the
  // four characters "Auto".
  U32 n = static_cast<U32>(std::strlen(text));
  while (n > 0 && (blank(text[n - 1]) || text[n - 1] == '\n')) --n;
  if (same_word(text, n, "auto")) return RENDERER_AUTO;
  if (same_word(text, n, "system")) return RENDERER_SYSTEM;
  if (same_word(text, n, "builtin")) return RENDERER_BUILTIN;
  return RENDERER_UNKNOWN;
}

bool ini_value(const char* text, const char* key, char* out, U32 size) {
  bool found = false;
  // One pass per line; next is null after a last line without a newline, which ends the loop.
  for (const char* line = text; line && *line;) {
    const char* end = std::strchr(line, '\n');
    const char* next = end ? end + 1 : nullptr;
    if (!end) end = line + std::strlen(line);
    while (line < end && blank(*line)) ++line;
    // The search stops at the line's end, so a line without '=' cannot borrow one from the line
    // below.
    const char* eq = static_cast<const char*>(std::memchr(line, '=', static_cast<U32>(end - line)));
    if (eq && *line != ';' && *line != '#' && *line != '[') {
      const char* k_end = eq;
      while (k_end > line && blank(k_end[-1])) --k_end;
      const char* v = eq + 1;
      const char* v_end = end;
      while (v < v_end && blank(*v)) ++v;
      while (v_end > v && blank(v_end[-1])) --v_end;
      // At least two characters are required, so that a lone quote is not taken as both the
      // opening and the closing one. Blanks were trimmed before this, so those inside the quotes
      // are kept.
      if (v_end - v >= 2 && (*v == '"' || *v == '\'') && v_end[-1] == *v) {
        ++v;
        --v_end;
      }
      // The last one given counts, as in the system's own ini files.
      if (same_word(line, static_cast<U32>(k_end - line), key)) {
        const U32 n = static_cast<U32>(v_end - v);
        // Equal is too long as well, since the terminator needs a byte: a 64-byte buffer takes 63
        // characters. An oversized value ends the search with false even if an earlier line had
        // matched, and out may then hold that earlier value.
        if (n >= size) return false;
        std::memcpy(out, v, n);
        out[n] = '\0';
        found = true;
      }
    }
    line = next;
  }
  return found;
}

// The tests run from the most general obstacle to the most specific, and the first that applies
// supplies the reason. The setting "auto" and "builtin" pass the same tests; they differ only in
// the wording here and in the warning renderer_start gives.
bool renderer_builtin_planned(const RendererFacts& f, bool hrtf_provider, char* why, U32 size) {
  const char* from = f.setting_from ? f.setting_from : "the default";
  const char* name = f.setting == RENDERER_SYSTEM    ? "system"
                     : f.setting == RENDERER_BUILTIN ? "builtin"
                                                     : "auto";
  if (!hrtf_provider) {
    put(why, size, "the system's DirectSound (Pan and Volume always plays on it)");
    return false;
  }
  if (f.setting == RENDERER_SYSTEM) {
    put(why, size, "the system's DirectSound (renderer=system from %s)", from);
    return false;
  }
  if (!f.builtin_here) {
    put(why, size,
        "the system's DirectSound (renderer=%s from %s; this build has no built-in "
        "renderer, its DirectSound renders HRTF itself)",
        name, from);
    return false;
  }
  if (f.missing) {
    put(why, size,
        "the system's DirectSound (renderer=%s from %s; the built-in renderer is not "
        "beside the module: no %s)",
        name, from, f.missing);
    return false;
  }
  // The major version is in the high byte and the minor in the low one, so plain comparison orders
  // them: 0x0501 is below 0x0600 and is reported as 5.1.
  if (f.windows_version < RENDERER_LOWEST_WINDOWS) {
    put(why, size,
        "the system's DirectSound (renderer=%s from %s; the built-in renderer needs "
        "Windows Vista or later, this is Windows %lu.%lu)",
        name, from, static_cast<unsigned long>(f.windows_version >> 8),
        static_cast<unsigned long>(f.windows_version & 0xFF));
    return false;
  }
  put(why, size, "the built-in renderer (renderer=%s from %s)", name, from);
  return true;
}

namespace {

// Shared by the three providers. renderer_start fills the facts, paths and decisions, which
// activations then read without the lock; the lock covers the loading fields.
struct Plan {
  RendererFacts facts{RENDERER_AUTO, nullptr, false, nullptr, 0};
  char folder[520] = "";
  // Empty when the ini names no file; renderer_open then passes null.
  char hrtf[520] = "";
  // Indexed like providers.
  bool builtin[3] = {};
  // Loaded once per load of the module, by the first activation that wants it.
  SpinLock lock;
  bool load_tried = false;
  void* library = nullptr;
  K3DRendererOpenFn open = nullptr;
  K3DRendererCloseFn close = nullptr;
  char load_failure[700] = "";
};
Plan plan;

bool whole_path(const char* p) {
  // "C:x.mhr" counts as whole, "hrtf\x.mhr" does not. The test of p[0] before p[1] keeps an empty
  // string from being read past its end.
  return p[0] == '\\' || p[0] == '/' || (p[0] != '\0' && p[1] == ':');
}

void read_setting(const char* ini) {
  char value[64];
  // A set variable wins even when its value is not understood: the ini's renderer key is then not
  // consulted and the setting becomes auto.
  if (os_environment("K3D_RENDERER", value, sizeof value)) {
    plan.facts.setting = parse_renderer_setting(value);
    plan.facts.setting_from = "K3D_RENDERER";
    if (plan.facts.setting == RENDERER_UNKNOWN)
      K3D_WARN("-", "renderer", "K3D_RENDERER=%s is none of auto, system, builtin: auto", value);
  } else if (ini && ini_value(ini, "renderer", value, sizeof value)) {
    plan.facts.setting = parse_renderer_setting(value);
    plan.facts.setting_from = "kvrdx7.ini";
    if (plan.facts.setting == RENDERER_UNKNOWN)
      K3D_WARN("-", "renderer", "kvrdx7.ini: renderer=%s is none of auto, system, builtin: auto",
               value);
  }
  // Done after the warnings, so the planning code does not meet RENDERER_UNKNOWN. setting_from
  // stays, and the reason still names where the bad value came from.
  if (plan.facts.setting == RENDERER_UNKNOWN) plan.facts.setting = RENDERER_AUTO;
  char hrtf[400];
  if (ini && ini_value(ini, "hrtf", hrtf, sizeof hrtf) && hrtf[0]) {
    // Folder and name are joined with nothing between them, so plan.folder has to end in a
    // separator. A file that is not found only causes a warning; its path is kept and handed to
    // the renderer.
    put(plan.hrtf, sizeof plan.hrtf, "%s%s", whole_path(hrtf) ? "" : plan.folder, hrtf);
    if (!os_file_exists(plan.hrtf))
      K3D_WARN("-", "renderer", "kvrdx7.ini: hrtf=%s: no such file (%s)", hrtf, plan.hrtf);
  }
}

// The library, loaded on first use; false (said once, whatever K3D_LOG says) when it cannot be.
bool library_ready() {
  SpinHold hold(plan.lock);
  // The first attempt's outcome stands for later callers, failure included, until renderer_stop or
  // renderer_start resets load_tried. A failed attempt leaves open null, which is what makes this
  // return false.
  if (plan.load_tried) return plan.open != nullptr;
  plan.load_tried = true;
  char path[600];
  put(path, sizeof path, "%skvrdx7_render.dll", plan.folder);
  U32 error = 0;
  plan.library = os_library_load(path, &error);
  if (plan.library) {
    plan.open = reinterpret_cast<K3DRendererOpenFn>(
        os_library_symbol(plan.library, K3D_RENDERER_OPEN_NAME));
    plan.close = reinterpret_cast<K3DRendererCloseFn>(
        os_library_symbol(plan.library, K3D_RENDERER_CLOSE_NAME));
    // Both entries are needed: a renderer that could be opened but not closed is no use, so the
    // library is given back if either is absent.
    if (plan.open && plan.close) return true;
    os_library_free(plan.library);
    plan.library = nullptr;
    plan.open = nullptr;
    plan.close = nullptr;
    put(plan.load_failure, sizeof plan.load_failure,
        "%s has not the renderer's entries (another DLL of that name?)", path);
  } else {
    put(plan.load_failure, sizeof plan.load_failure,
        "%s does not load (system error %lu: it or one of the DLLs beside it, "
        "kvrdx7_openal.dll and kvrdx7_soxr.dll, is missing or damaged)",
        path, static_cast<unsigned long>(error));
  }
  log_write(LOG_ERROR, "-", "renderer", "%s; the HRTF providers use the system's DirectSound",
            plan.load_failure);
  return false;
}

// The rate the host's primary buffer mixes at when it is one with HRTF data, else the nearest
// above it that is (the host's DirectSound converts the stream to its format either way).
U32 mix_rate(ds::IDirectSoundBuffer* primary) {
  ds::WAVEFORMATEX f{};
  const U32 rate =
      primary && !ds::failed(primary->GetFormat(&f, sizeof f, nullptr)) ? f.nSamplesPerSec : 0;
  // Traced: 44100 and 96000 stay, 200000 becomes 48000, 22050 divides 44100 and becomes 44100,
  // 32000 does not and becomes 48000. A missing buffer or failed GetFormat gives 0, which also
  // ends at 48000; the rate > 0 test keeps it out of the modulo.
  if (rate == 44100 || rate >= 48000) return rate > 192000 ? 48000 : rate;
  return rate > 0 && 44100 % rate == 0 ? 44100 : 48000;
}

}  // namespace

void renderer_start() {
  // Rebuilding in place returns every field to its initial value, but frees no library and takes
  // no lock. Nothing else may be using the plan at this point.
  plan.~Plan();
  new (&plan) Plan();
#if defined(_WIN32)
  plan.facts.builtin_here = true;
#endif
  // The text is needed only during this call, as read_setting copies what it keeps.
  static char ini[4096];
  bool have_ini = false;
  if (os_module_folder(plan.folder, sizeof plan.folder)) {
    char path[600];
    put(path, sizeof path, "%skvrdx7.ini", plan.folder);
    have_ini = os_read_file(path, ini, sizeof ini) >= 0;
    for (const char* f : RENDERER_FILES) {
      put(path, sizeof path, "%s%s", plan.folder, f);
      if (!os_file_exists(path)) {
        plan.facts.missing = f;
        break;
      }
    }
  } else {
    // With the folder unknown no file can be looked for, so the first counts as missing and
    // planning falls back to the system's.
    plan.facts.missing = RENDERER_FILES[0];
  }
  read_setting(have_ini ? ini : nullptr);
  plan.facts.windows_version = os_windows_version();
  for (int i = 0; i < 3; ++i) {
    char why[256];
    plan.builtin[i] = renderer_builtin_planned(plan.facts, i != 0, why, sizeof why);
    // Providers 1 and 2 are planned from the same arguments and get the same sentence, so one line
    // speaks for both.
    if (i == 1) K3D_INFO("-", "renderer", "HRTF providers: %s", why);
  }
  if (plan.facts.setting == RENDERER_BUILTIN && !plan.builtin[1]) {
    char why[256];
    renderer_builtin_planned(plan.facts, true, why, sizeof why);
    K3D_WARN("-", "renderer", "renderer=builtin was asked for, but the HRTF providers get %s", why);
  }
}

void renderer_stop() {
  SpinHold hold(plan.lock);
  // Code in the library must not be running or be called after this.
  if (plan.library) os_library_free(plan.library);
  plan.library = nullptr;
  plan.open = nullptr;
  plan.close = nullptr;
  plan.load_tried = false;
}

const char* renderer_planned_name(int provider) {
  return provider >= 0 && provider < 3 && plan.builtin[provider] ? "builtin" : "system";
}

bool renderer_open(ProviderState& p) {
  // The subtraction is valid only for an element of providers, not for a copy.
  const int index = static_cast<int>(&p - providers);
  char why[256];
  const bool planned =
      renderer_builtin_planned(plan.facts, index != 0, why, sizeof why) && plan.builtin[index];
  // Written before the first return, so the note gives a reason on that path too; later outcomes
  // overwrite it.
  put(p.renderer_note, sizeof p.renderer_note, "%s", why);
  if (!planned) return false;
  if (!library_ready()) {
    put(p.renderer_note, sizeof p.renderer_note,
        "the system's DirectSound (the built-in renderer did not load: see the log)");
    return false;
  }
  K3DRendererOpen in{};
  in.abi = K3D_RENDERER_ABI;
  // p.direct_sound and p.primary_buffer must still be the host's here.
  in.host = rd(p.direct_sound);
  in.rate = mix_rate(rd(p.primary_buffer));
  in.hrtf_file = plan.hrtf[0] ? plan.hrtf : nullptr;
  K3DRendererObjects out{};
  const int failed = with_host_lock([&] { return plan.open(&in, &out); });
  if (failed || !out.direct_sound || !out.primary) {
    log_write(LOG_ERROR, p.variant->name, "K3D_activate",
              "the built-in renderer did not start: %s; the system's DirectSound renders",
              in.error[0] ? in.error : "no reason given");
    put(p.renderer_note, sizeof p.renderer_note,
        "the system's DirectSound (the built-in renderer did not start: %s)", in.error);
    // A nonzero result is taken to leave nothing to close. A zero result with an object absent may
    // still carry a handle, which is closed here.
    if (!failed && out.renderer) plan.close(out.renderer);
    return false;
  }
  wr(p.renderer, out.renderer);
  // The host's pointers are saved before the next two lines overwrite them; renderer_close has no
  // other copy to restore.
  wr(p.host_direct_sound, rd(p.direct_sound));
  wr(p.host_primary_buffer, rd(p.primary_buffer));
  wr(p.direct_sound, out.direct_sound);
  wr(p.primary_buffer, out.primary);
  put(p.renderer_note, sizeof p.renderer_note,
      "%s: OpenAL Soft with %s at %lu Hz, its mix on one buffer of the host's "
      "DirectSound, %lu ms ahead of its write cursor",
      why, index == 1 ? out.hrtf_light : out.hrtf_full, static_cast<unsigned long>(out.rate),
      static_cast<unsigned long>(out.added_latency_ms));
  return true;
}

void renderer_close(ProviderState& p) {
  void* r = rd(p.renderer);
  // The handle doubles as the flag that a swap took place, so a provider on the system's
  // DirectSound, or one already closed, is left alone.
  if (!r) return;
  wr(p.direct_sound, rd(p.host_direct_sound));
  wr(p.primary_buffer, rd(p.host_primary_buffer));
  wr(p.renderer, static_cast<void*>(nullptr));
  // Closed last, when p no longer points at the renderer's objects.
  with_host_lock([&] { plan.close(r); });
}
