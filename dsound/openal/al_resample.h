// Rate conversion of a device's mix to the output rate, for devices that cannot run at the
// output rate themselves (OpenAL Soft's HRTF data exists only for 44100 and 48000 Hz).
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <vector>

struct soxr;

namespace aldsound::detail {

// The output rate a device that needs one of `supported` runs at: the nearest of them.
unsigned nearest_rate(unsigned wanted, std::initializer_list<unsigned> supported);

// Interleaved float frames from one rate to another through libsoxr. The converter pulls
// from its device only as much as each request needs, so the device stays in step with the
// output (a few frames ahead at most) and the same requests give the same samples.
//
// libsoxr's variable-rate engine, used at one fixed ratio: its ordinary engine filters in
// large blocks and would keep the device 30 to 70 ms ahead, in bursts. Measured here (20-bit
// recipe, stereo): flat to 0.9 of the lower Nyquist frequency, aliases and images below
// -128 dB, 60 to 430 times faster than real time on one core.
class RateConverter {
 public:
  // Renders `frames` frames of the device into the buffer.
  using Render = std::function<void(float* out, std::size_t frames)>;

  // Throws aldsound::Error when libsoxr refuses the rates.
  RateConverter(unsigned from_rate, unsigned to_rate, int channels);
  ~RateConverter();
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  // Fills `frames` frames at the output rate, rendering the device as needed.
  void pull(float* out, std::size_t frames, const Render& render);

  unsigned from_rate() const { return from_; }

 private:
  void feed(const float* in, std::size_t frames);
  std::size_t ready_frames() const;

  soxr* soxr_ = nullptr;
  unsigned from_;
  unsigned to_;
  std::size_t channels_;
  std::vector<float> input_;
  std::vector<float> scratch_;
  std::vector<float> ready_;  // converted, not yet pulled
  std::size_t ready_start_ = 0;
};

}  // namespace aldsound::detail
