/*
 * Turns the result of the algorithm probe made during activation into one info-level log line and,
 * when tracing is on, a trace record of the output. The banner function asks DirectSound for the
 * speaker configuration and the primary buffer's format, and either may go unanswered without
 * stopping the report. Small helpers put the answers into words, and one test for the unset
 * default format serves both log and trace, so the two agree. Nothing here changes the provider or
 * decides whether it activates.
 */
#include "provider/banner.h"

#include <cstdio>
#include <cstring>

#include "entry/trace.h"
#include "platform/log.h"
#include "provider/provider_state.h"

namespace {

// Compares whole GUIDs byte for byte; one that matches neither HRTF algorithm, whatever it is,
// falls through to plain panning.
const char* algorithm_name(const ds::GUID& g) {
  if (std::memcmp(&g, &ds::DS3DALG_HRTF_FULL, sizeof g) == 0) return "full HRTF";
  if (std::memcmp(&g, &ds::DS3DALG_HRTF_LIGHT, sizeof g) == 0) return "light HRTF";
  return "plain panning";
}

const char* speaker_name(DWORD config) {
  // The low byte holds the speaker layout and higher bits can carry the stereo angle, so
  // 0x00140004 masks to 4 and reads as stereo.
  switch (config & 0xFF) {
    case ds::DSSPEAKER_HEADPHONE: return "headphones";
    case ds::DSSPEAKER_MONO: return "mono";
    case ds::DSSPEAKER_QUAD: return "quad";
    case ds::DSSPEAKER_STEREO: return "stereo";
    case ds::DSSPEAKER_SURROUND: return "surround";
    case ds::DSSPEAKER_5POINT1: return "5.1";
    case ds::DSSPEAKER_7POINT1: return "7.1";
    default: return "unknown";
  }
}

// DirectSound's primary buffer reads so until someone sets its format: it says nothing of what
// the device mixes at (Wine mixes at the device's rate, 48000 Hz, whatever this says).
bool unset_default(const ds::WAVEFORMATEX& f) {
  // All three fields must match: 22050 Hz, 16-bit stereo counts as a format somebody set.
  return f.nSamplesPerSec == 22050 && f.wBitsPerSample == 8 && f.nChannels == 2;
}

void trace_given_output(const ProviderState& p, bool told, const ds::WAVEFORMATEX& format,
                        bool speakers_told, DWORD config) {
  // The provider's index comes from pointer subtraction, so p must be an element of the providers
  // array, not a copy. Values that were not told go out as zero or null.
  trace_output({static_cast<int>(&p - providers), told ? format.nSamplesPerSec : 0,
                told ? format.wBitsPerSample : 0u, told ? format.nChannels : 0u,
                speakers_told ? speaker_name(config) : nullptr,
                speakers_told ? static_cast<U32>(config) : 0,
                !told                   ? trace_key::SOURCE_NONE
                : unset_default(format) ? trace_key::SOURCE_DEFAULT
                                        : trace_key::SOURCE_SET});
}

}  // namespace

// format is read only when told is true. The text is cut to fit size.
void output_text(char* out, std::size_t size, bool told, const ds::WAVEFORMATEX& format) {
  if (!told)
    std::snprintf(out, size, "output format not told (the primary buffer does not say)");
  else if (unset_default(format))
    std::snprintf(out, size,
                  "output rate not known: the primary buffer reads DirectSound's unset default "
                  "(%lu Hz, %u-bit, %u channel%s), not what the device mixes at",
                  static_cast<unsigned long>(format.nSamplesPerSec), format.wBitsPerSample,
                  format.nChannels, format.nChannels == 1 ? "" : "s");
  else
    std::snprintf(out, size,
                  "primary buffer set to %lu Hz, %u-bit, %u channel%s (the device may mix at "
                  "another rate)",
                  static_cast<unsigned long>(format.nSamplesPerSec), format.wBitsPerSample,
                  format.nChannels, format.nChannels == 1 ? "" : "s");
}

void log_activation_banner(const ProviderState& p, HRESULT probe) {
  const bool traced = tracing;
  // Tracing alone is enough to go on, even with the log below info level.
  if (log_level < LOG_INFO && !traced) return;
  const char* asked = algorithm_name(p.variant->algorithm);
  // Depends on the exact wording algorithm_name returns for its fallback; change both together.
  const bool hrtf = std::strcmp(asked, "plain panning") != 0;
  char answer[200];
  // Tested against DS_OK itself, since DS_NO_VIRTUALIZATION is a success code that a plain failure
  // test would let through.
  if (probe == ds::DS_OK)
    std::snprintf(answer, sizeof answer, "DirectSound renders it (DS_OK)");
  else if (probe == ds::DS_NO_VIRTUALIZATION && hrtf)
    std::snprintf(answer, sizeof answer,
                  "DirectSound answered DS_NO_VIRTUALIZATION: it would give plain panning, not "
                  "HRTF, so this provider does not activate (Pan and Volume would)");
  else
    std::snprintf(answer, sizeof answer, "DirectSound answered 0x%08lx (%s): not activated",
                  static_cast<unsigned long>(static_cast<U32>(probe)), result_text(probe));

  DWORD config = 0;
  ds::WAVEFORMATEX format{};
  // Both start as failures, so a missing object reads the same as a call that failed.
  HRESULT config_hr = ds::DSERR_GENERIC, format_hr = ds::DSERR_GENERIC;
  // The probe runs under the host lock (when the host asks for it) already.
  if (rd(p.direct_sound)) config_hr = rd(p.direct_sound)->GetSpeakerConfig(&config);
  if (rd(p.primary_buffer))
    format_hr = rd(p.primary_buffer)->GetFormat(&format, sizeof format, nullptr);
  char speakers[64] = "speakers not told";
  if (!ds::failed(config_hr))
    std::snprintf(speakers, sizeof speakers, "speakers %s (0x%08lx)", speaker_name(config),
                  static_cast<unsigned long>(config));
  const bool told = !ds::failed(format_hr);
  if (traced) trace_given_output(p, told, format, !ds::failed(config_hr), config);
  // A run that came this far only for the trace stops before the log text is built.
  if (log_level < LOG_INFO) return;
  char output[200];
  output_text(output, sizeof output, told, format);
  log_write(LOG_INFO, p.variant->name, "K3D_activate",
            "3D algorithm asked: %s; %s; %s; %s; %ld slots; renderer: %s", asked, answer, speakers,
            output, static_cast<long>(p.variant->capacity),
            p.renderer_note[0] ? p.renderer_note : "the system's DirectSound");
}
