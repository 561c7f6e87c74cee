// The speaker layouts k3dplay renders, one row each: what the scene, the command line, the
// renderer, the module and the outputs call it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "dsound/openal/al_dsound.h"
#include "entry/k3d_api.h"

namespace k3dplay {

enum class Speakers { Stereo, Headphones, Quad, Surround51, Surround71 };

struct SpeakerLayout {
  Speakers speakers;
  const char* name;  // in scenes and on the command line
  int channels;      // interleaved in the output
  aldsound::Layout layout;
  S32 speaker_type;  // K3D_SPEAKER_*
  // OpenAL's names in output order; the rest null.
  std::array<const char*, 8> channel_names;
};

inline constexpr std::array<SpeakerLayout, 5> kSpeakerLayouts{{
    {Speakers::Stereo, "stereo", 2, aldsound::Layout::Stereo, K3D_SPEAKER_STEREO, {"FL", "FR"}},
    {Speakers::Headphones,
     "headphones",
     2,
     aldsound::Layout::Headphones,
     K3D_SPEAKER_HEADPHONES,
     {"FL", "FR"}},
    {Speakers::Quad, "quad", 4, aldsound::Layout::Quad, K3D_SPEAKER_QUAD, {"FL", "FR", "BL", "BR"}},
    {Speakers::Surround51,
     "5.1",
     6,
     aldsound::Layout::Surround51,
     K3D_SPEAKER_5_1,
     {"FL", "FR", "FC", "LFE", "SL", "SR"}},
    {Speakers::Surround71,
     "7.1",
     8,
     aldsound::Layout::Surround71,
     K3D_SPEAKER_7_1,
     {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"}},
}};
inline constexpr const char* kSpeakerNames = "stereo, headphones, quad, 5.1, 7.1";

const SpeakerLayout& speaker_layout(Speakers s);
// "stereo", "headphones", "quad", "5.1", "7.1"; nullopt for anything else.
std::optional<Speakers> speakers_from_name(const std::string& name);
const char* speakers_name(Speakers s);
// Interleaved channels of a layout's output.
int channel_count(Speakers speakers);
// A layout as the renderer and as the module number it (K3D_SPEAKER_*); nullopt for a type
// k3dplay does not render.
aldsound::Layout layout_of(Speakers s);
S32 speaker_type_of(Speakers s);
std::optional<Speakers> speakers_of_type(S32 type);
// OpenAL channel names of a layout, in output order; "chN" past the layout's own.
std::vector<std::string> channel_names(Speakers speakers, int channels);

}  // namespace k3dplay
