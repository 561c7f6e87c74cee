// The sound formats k3dplay writes, one row each. Everything that tells one from another is
// read from this table, so that a new format is a new row (and a case in the output tests).
#pragma once

#include <sndfile.h>

#include <string_view>

namespace k3dplay {

// How more than two channels are laid out: OpenAL's order (FL FR FC LFE, back, side) with
// WAVE_FORMAT_EXTENSIBLE's mask, or with libsndfile's speaker positions; or Vorbis's order
// (the centre after front left, LFE last), as Ogg Vorbis and Opus both want.
enum class ChannelOrder { WaveMask, SpeakerMap, Vorbis };
enum class Encoder { Sndfile, Opusenc };

struct FormatRow {
  std::string_view name;   // --type, and the extension
  std::string_view alias;  // another extension for it, or none
  int major;               // libsndfile's major format
  int codec;               // the libsndfile subtype of a lossy format; 0: PCM at --bits
  bool floats;             // --bits 32f too
  // Its header is written back at the end: a stream that cannot seek gets it made whole in a
  // temporary file first.
  bool header_at_end;
  ChannelOrder order;
  // What the page plays it as, when it can play the file itself; empty: the page makes its own.
  std::string_view page_mime;
  Encoder encoder;
};

// The order of "known: ..." in messages and help.
inline constexpr FormatRow kFormats[] = {
    {"wav", "", SF_FORMAT_WAV, 0, true, false, ChannelOrder::WaveMask, "", Encoder::Sndfile},
    {"flac", "", SF_FORMAT_FLAC, 0, false, true, ChannelOrder::SpeakerMap, "audio/flac",
     Encoder::Sndfile},
    {"ogg", "", SF_FORMAT_OGG, SF_FORMAT_VORBIS, false, false, ChannelOrder::Vorbis, "",
     Encoder::Sndfile},
    {"opus", "", SF_FORMAT_OGG, SF_FORMAT_OPUS, false, false, ChannelOrder::Vorbis,
     "audio/ogg; codecs=opus", Encoder::Opusenc},
    {"aiff", "aif", SF_FORMAT_AIFF, 0, true, true, ChannelOrder::SpeakerMap, "", Encoder::Sndfile},
    {"caf", "", SF_FORMAT_CAF, 0, true, true, ChannelOrder::SpeakerMap, "", Encoder::Sndfile},
    {"w64", "", SF_FORMAT_W64, 0, true, true, ChannelOrder::SpeakerMap, "", Encoder::Sndfile},
};

// The row named (by name or alias, in lower case), or null.
constexpr const FormatRow* find_format(std::string_view name) {
  for (const FormatRow& row : kFormats) {
    if (name == row.name || (!row.alias.empty() && name == row.alias)) return &row;
  }
  return nullptr;
}

}  // namespace k3dplay
