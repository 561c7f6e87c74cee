/*
 * Answers lookups, in both directions, from one constant table of speaker layouts. From a Speakers
 * value, the value itself is the row's index; from a name or a module type, the rows are searched
 * and a miss gives nullopt. The one-line accessors and channel_names go through speaker_layout, so
 * they depend on the rows' order.
 */
#include "tools/k3dplay/speakers.h"

#include <cstddef>

#include "dsound/openal/al_dsound.h"
#include "entry/k3d_api.h"

namespace k3dplay {

namespace {

constexpr std::array<SpeakerLayout, 5> kSpeakerLayouts{{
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

// Rows in the enum's order, so a layout is its row.
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < kSpeakerLayouts.size(); ++i)
    if (static_cast<std::size_t>(kSpeakerLayouts[i].speakers) != i) return false;
  return true;
}
// Stops the build when a row or an enumerator moves alone; without it speaker_layout would quietly
// return another layout's row.
static_assert(rows_in_order());

}  // namespace

const std::array<SpeakerLayout, 5>& speaker_layouts() { return kSpeakerLayouts; }

const SpeakerLayout& speaker_layout(Speakers s) {
  // The index is not checked, so s must be one of the enumerators: Quad is 2 and gives the third
  // row.
  return kSpeakerLayouts[static_cast<std::size_t>(s)];
}

std::optional<Speakers> speakers_from_name(const std::string& name) {
  for (const SpeakerLayout& row : kSpeakerLayouts)
    if (name == row.name) return row.speakers;
  return std::nullopt;
}

const char* speakers_name(Speakers s) { return speaker_layout(s).name; }

int channel_count(Speakers speakers) { return speaker_layout(speakers).channels; }

aldsound::Layout layout_of(Speakers s) { return speaker_layout(s).layout; }

S32 speaker_type_of(Speakers s) { return speaker_layout(s).speaker_type; }

std::optional<Speakers> speakers_of_type(S32 type) {
  for (const SpeakerLayout& row : kSpeakerLayouts)
    if (type == row.speaker_type) return row.speakers;
  return std::nullopt;
}

std::vector<std::string> channel_names(Speakers speakers, int channels) {
  std::vector<std::string> n;
  for (const char* name : speaker_layout(speakers).channel_names)
    if (name) n.emplace_back(name);
  // The count asked for wins over the layout's own: Stereo with 4 gives FL, FR, ch2, ch3, and Quad
  // with 2 keeps FL, FR. It must not be negative, since the cast would make it huge.
  n.resize(static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n[i].empty()) n[i] = "ch" + std::to_string(i);
  return n;
}

}  // namespace k3dplay
