// The trace's key names and fixed texts, named once for the module that writes a trace and the
// tools that read it (docs/diagnostics.md).
#pragma once

namespace trace_key {

inline constexpr int VERSION = 2;

// The header, the first line.
inline constexpr const char* HEADER = "k3d_trace";  // the version
inline constexpr const char* PID = "pid";
inline constexpr const char* LOAD_MS = "ms";  // host time when the module was loaded
inline constexpr const char* PROVIDERS = "providers";
inline constexpr const char* COMPACT = "compact";  // true: compact call lines may follow
// Which DirectSound each provider was to play on ("system" or "built-in"), as planned at load.
inline constexpr const char* RENDERERS = "renderers";

// A call. The full form has every key but SITE; a site's compact form has SITE and whatever
// of TIME, ARGS and RESULT changed.
inline constexpr const char* TIME = "t";
inline constexpr const char* PROVIDER = "p";
inline constexpr const char* ENTRY = "e";
inline constexpr const char* ARGS = "a";
inline constexpr const char* RESULT = "r";
inline constexpr const char* THREAD = "th";
inline constexpr const char* SITE = "c";

// A PCM buffer's content.
inline constexpr const char* PCM = "pcm";
inline constexpr const char* LENGTH = "length";
inline constexpr const char* FNV1A = "fnv1a";
inline constexpr const char* BASE64 = "base64";

// A sample descriptor's fields (and PCM, once the module took the data).
inline constexpr const char* FORMAT = "format";
inline constexpr const char* DATA = "data";
inline constexpr const char* RATE = "rate";
inline constexpr const char* BITS = "bits";
inline constexpr const char* CHANNELS = "channels";
inline constexpr const char* U32_VALUE = "u32";  // what a preference pointer pointed at

// The output an activation was given: OUTPUT the provider, with TIME, RATE, BITS, CHANNELS,
// SPEAKERS, SPEAKER_CONFIG and SOURCE.
inline constexpr const char* OUTPUT = "output";
inline constexpr const char* SPEAKERS = "speakers";  // a name, or null when not told
inline constexpr const char* SPEAKER_CONFIG = "speaker_config";
inline constexpr const char* SOURCE = "source";
inline constexpr const char* SOURCE_SET = "set";          // the primary buffer's, set by the host
inline constexpr const char* SOURCE_DEFAULT = "default";  // DirectSound's unset default: not heard
inline constexpr const char* SOURCE_NONE = "none";        // no format was told

// The smallest interval between distinct host times seen so far, in ms, with TIME.
inline constexpr const char* STEP = "step";

// A sample's data whose content changed since set-data: CHANGED the sample's handle, with
// TIME, PROVIDER, THREAD, PCM the new content's id and WAS the one set-data stored.
inline constexpr const char* CHANGED = "changed";
inline constexpr const char* WAS = "was";

// Written with every flush: everything up to TIME is in the file.
inline constexpr const char* UPTO = "upto";
// The last line of a trace closed on purpose, with TIME, STEP and END's reason.
inline constexpr const char* END = "end";
inline constexpr const char* END_UNLOAD = "unload";

}  // namespace trace_key
