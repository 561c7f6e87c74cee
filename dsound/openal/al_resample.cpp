#include "dsound/openal/al_resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "dsound/openal/al_dsound.h"

namespace aldsound::detail {

namespace {

// Zero frames fed per step while the filter fills, and the most it may take (one second).
constexpr std::size_t kPrimeStep = 16;
// The largest device block rendered at once.
constexpr std::size_t kMaxDeviceFrames = 4096;

}  // namespace

unsigned nearest_rate(unsigned wanted, std::initializer_list<unsigned> supported) {
  unsigned best = *supported.begin();
  for (unsigned r : supported) {
    const auto d = [&](unsigned x) { return x > wanted ? x - wanted : wanted - x; };
    if (d(r) < d(best)) best = r;
  }
  return best;
}

RateConverter::RateConverter(unsigned from_rate, unsigned to_rate, int channels)
    : from_(from_rate), to_(to_rate), channels_(static_cast<std::size_t>(channels)) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // no threads of its own
  soxr_error_t error = nullptr;
  soxr_ = soxr_create(from_rate, to_rate, static_cast<unsigned>(channels), &error, &io, &quality,
                      &runtime);
  if (!soxr_ || error) {
    if (soxr_) soxr_delete(soxr_);
    throw Error("aldsound: libsoxr cannot convert " + std::to_string(from_rate) + " Hz to " +
                std::to_string(to_rate) + " Hz: " + (error ? error : "?"));
  }
  soxr_set_io_ratio(soxr_, static_cast<double>(from_rate) / to_rate, 0);
  // The filter holds back what it has not yet seen enough of. Filling it with silence up to
  // its first output keeps the device from rendering ahead: from here on, every device frame
  // comes out after about the ratio's worth of input.
  const std::vector<float> zeros(kPrimeStep * channels_, 0.0f);
  for (std::size_t fed = 0; ready_frames() == 0 && fed < from_rate; fed += kPrimeStep)
    feed(zeros.data(), kPrimeStep);
}

RateConverter::~RateConverter() { soxr_delete(soxr_); }

std::size_t RateConverter::ready_frames() const {
  return (ready_.size() - ready_start_) / channels_;
}

void RateConverter::feed(const float* in, std::size_t frames) {
  const auto room =
      static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * to_ / from_)) + 64;
  scratch_.resize(room * channels_);
  while (frames > 0) {
    std::size_t used = 0, made = 0;
    soxr_process(soxr_, in, frames, &used, scratch_.data(), room, &made);
    ready_.insert(ready_.end(), scratch_.begin(),
                  scratch_.begin() + static_cast<std::ptrdiff_t>(made * channels_));
    in += used * channels_;
    frames -= used;
    if (used == 0 && made == 0) break;  // cannot happen with room to spare; never spin
  }
}

void RateConverter::pull(float* out, std::size_t frames, const Render& render) {
  // A converter that stops giving output would otherwise keep the caller rendering forever:
  // past a second more than the ratio asks for, the rest of the request is silence.
  const double budget = static_cast<double>(frames) * from_ / to_ + from_;
  std::size_t rendered = 0;
  while (ready_frames() < frames) {
    if (static_cast<double>(rendered) > budget) {
      ready_.resize(ready_start_ + frames * channels_, 0.0f);
      break;
    }
    const std::size_t missing = frames - ready_frames();
    const auto want =
        static_cast<std::size_t>(std::ceil(static_cast<double>(missing) * from_ / to_));
    const std::size_t n = std::clamp<std::size_t>(want, 1, kMaxDeviceFrames);
    input_.resize(n * channels_);
    render(input_.data(), n);
    feed(input_.data(), n);
    rendered += n;
  }
  const auto first = ready_.begin() + static_cast<std::ptrdiff_t>(ready_start_);
  std::copy(first, first + static_cast<std::ptrdiff_t>(frames * channels_), out);
  ready_start_ += frames * channels_;
  // Dropped from the front only once it is most of the buffer, so pulls stay cheap.
  if (ready_start_ > ready_.size() / 2) {
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(ready_start_));
    ready_start_ = 0;
  }
}

}  // namespace aldsound::detail
