// The speaker layouts k3dplay renders, one row each: what the scene, the command line, the
// renderer, the module and the outputs call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace aldsound {
enum class Layout;  // dsound/openal/al_dsound.h
}

namespace k3dplay {

enum class Speakers { Stereo, Headphones, Quad, Surround51, Surround71 };

struct SpeakerLayout {
  Speakers speakers;
  const char* name;  // in scenes and on the command line
  int channels;      // interleaved in the output
  aldsound::Layout layout;
  std::int32_t speaker_type;  // K3D_SPEAKER_*
  // OpenAL's names in output order; the rest null.
  std::array<const char*, 8> channel_names;
};

inline constexpr const char* kSpeakerNames = "stereo, headphones, quad, 5.1, 7.1";

// Every layout, in the order of Speakers.
const std::array<SpeakerLayout, 5>& speaker_layouts();
const SpeakerLayout& speaker_layout(Speakers s);
// "stereo", "headphones", "quad", "5.1", "7.1"; nullopt for anything else.
std::optional<Speakers> speakers_from_name(const std::string& name);
const char* speakers_name(Speakers s);
// Interleaved channels of a layout's output.
int channel_count(Speakers speakers);
// A layout as the renderer and as the module number it (K3D_SPEAKER_*); nullopt for a type
// k3dplay does not render.
aldsound::Layout layout_of(Speakers s);
std::int32_t speaker_type_of(Speakers s);
std::optional<Speakers> speakers_of_type(std::int32_t type);
// OpenAL channel names of a layout, in output order; "chN" past the layout's own.
std::vector<std::string> channel_names(Speakers speakers, int channels);

}  // namespace k3dplay
