// Which DirectSound renders a provider: the host's (the system's), or on Windows the built-in
// HRTF renderer beside the module (kvrdx7_render.dll, platform/renderer.h), whose mix plays on
// one buffer of the host's DirectSound. Pan and Volume always has the system's.
//
// K3D_RENDERER=auto|system|builtin, else the `renderer` key of kvrdx7.ini beside the module,
// else auto: the built-in renderer for the HRTF providers when its files are beside the module.
// The ini's `hrtf` key names a user's .mhr for both HRTF providers (relative to the module's
// folder unless whole). Both are read once, when the module is loaded.
#pragma once

#include "platform/types.h"

struct ProviderState;

enum RendererSetting : int { RENDERER_AUTO, RENDERER_SYSTEM, RENDERER_BUILTIN, RENDERER_UNKNOWN };

// "auto", "system" or "builtin" in any case, spaces around allowed; else RENDERER_UNKNOWN.
RendererSetting parse_renderer_setting(const char* text);
// The value of `key` (any case) in an ini text: "key = value" lines, ';' and '#' comments,
// [sections] ignored, quotes around the value dropped. False when the key is not there or its
// value does not fit.
bool ini_value(const char* text, const char* key, char* out, U32 size);

// The files the built-in renderer needs beside the module.
inline constexpr const char* RENDERER_FILES[] = {"kvrdx7_render.dll",
                                                 "kvrdx7_openal.dll",
                                                 "kvrdx7_soxr.dll",
                                                 "hrtf\\kvrdx7-light-44100.mhr",
                                                 "hrtf\\kvrdx7-light-48000.mhr",
                                                 "hrtf\\kvrdx7-full-44100.mhr",
                                                 "hrtf\\kvrdx7-full-48000.mhr"};
// The renderer's threads need Windows Vista (6.0) or later.
inline constexpr U32 RENDERER_LOWEST_WINDOWS = 0x0600;

// What the setting, the files and the system allow, and why, for a provider of the given
// algorithm; `why` gets a sentence for the banner. Pure, for the tests.
struct RendererFacts {
  RendererSetting setting;
  const char* setting_from;  // "K3D_RENDERER", "kvrdx7.ini" or null (the default)
  bool builtin_here;         // a build that has a built-in renderer (Windows)
  const char* missing;       // the first of RENDERER_FILES not beside the module, or null
  U32 windows_version;       // os_windows_version()
};
bool renderer_builtin_planned(const RendererFacts& f, bool hrtf_provider, char* why, U32 size);

// At load, before the trace starts: reads the setting and looks for the files. At unload:
// frees the renderer's DLL.
void renderer_start();
void renderer_stop();
// "builtin" or "system" for provider i, as planned at load; for the trace header.
const char* renderer_planned_name(int provider);

// At activation, with the host's DirectSound taken: for a provider planned on the built-in
// renderer, loads it (once per load of the module) and opens one on the host's objects, which
// it then puts in place of them. False, with one log line, when it cannot: the host's stay.
// Either way p's renderer note says which renderer it is and why.
bool renderer_open(ProviderState& p);
// Closes the provider's renderer, if it has one, and puts the host's objects back.
void renderer_close(ProviderState& p);
