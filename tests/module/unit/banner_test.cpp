// The banner's words for the output: the primary buffer's format is what the host set, or
// DirectSound's unset default, which says nothing of what the device mixes at.
#include <gtest/gtest.h>

#include "provider/banner.h"

namespace {

struct OutputCase {
  const char* name;
  bool told;
  U32 rate;
  unsigned bits, channels;
  const char* words;
};

class OutputWords : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputWords, SayWhatIsKnown) {
  ds::WAVEFORMATEX f = ds::pcm_format(GetParam().channels, GetParam().rate, GetParam().bits);
  char out[200];
  output_text(out, sizeof out, GetParam().told, f);
  EXPECT_STREQ(out, GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, OutputWords,
    ::testing::Values(
        OutputCase{"NotTold", false, 0, 0, 0,
                   "output format not told (the primary buffer does not say)"},
        OutputCase{"UnsetDefault", true, 22050, 8, 2,
                   "output rate not known: the primary buffer reads DirectSound's unset default "
                   "(22050 Hz, 8-bit, 2 channels), not what the device mixes at"},
        OutputCase{"SetByTheHost", true, 48000, 16, 2,
                   "primary buffer set to 48000 Hz, 16-bit, 2 channels (the device may mix at "
                   "another rate)"},
        OutputCase{"MonoAtTheDefaultRate", true, 22050, 8, 1,
                   "primary buffer set to 22050 Hz, 8-bit, 1 channel (the device may mix at "
                   "another rate)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
