#include "tavrin/playback/drift_resampler.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr size_t kChannels = 2;
// The filter's half: the taps before the position's frame and those after.
constexpr size_t kBefore = DriftResampler::kLookahead - 1;
constexpr size_t kTaps = 2 * DriftResampler::kLookahead;
// Each tap's coefficient, twice over (left, right), so that one pass over
// the interleaved frames filters both channels.
constexpr size_t kRowFloats = kTaps * kChannels;
// The phases the table holds; the taps of a fraction between two of them are
// interpolated. 512 keeps what interpolating adds below the window's own
// 95 dB.
constexpr int kPhaseBits = 9;
constexpr size_t kPhases = size_t{1} << kPhaseBits;
constexpr int kFractionBits = 32;
constexpr uint64_t kOne = uint64_t{1} << kFractionBits;
// The Kaiser window's shape: its side lobes 95 dB down.
constexpr double kKaiserBeta = 9.6;

// The modified Bessel function of the first kind, order 0, from its power
// series: every term is positive, and for the window's arguments (up to
// kKaiserBeta) forty terms take it to the double's precision. (Not
// std::cyl_bessel_i, which the C++ library built for browsers lacks.)
double BesselI0(double x) {
  const double quarterSquare = x * x / 4;
  double term = 1;
  double sum = 1;
  for (int k = 1; k < 40 && term > sum * 1e-17; ++k) {
    term *= quarterSquare / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

double KaiserSinc(double t) {
  const double half = static_cast<double>(DriftResampler::kLookahead);
  if (std::fabs(t) >= half) return 0;
  const double sinc = t == 0 ? 1 : std::sin(M_PI * t) / (M_PI * t);
  const double x = t / half;
  return sinc * BesselI0(kKaiserBeta * std::sqrt(1 - x * x)) / BesselI0(kKaiserBeta);
}

// The taps for a position p / kPhases of a frame past a frame, each set
// summing to one (no change of level at any fraction). Row p holds phase p's
// taps and then what each changes by up to phase p + 1 (the next frame's
// phase 0 past the last), so that a fraction between two phases is one
// multiply-add more per tap.
const std::vector<float>& PhaseTable() {
  static const std::vector<float> table = [] {
    std::vector<std::array<double, kTaps>> phases(kPhases + 1);
    for (size_t phase = 0; phase <= kPhases; ++phase) {
      const double fraction = static_cast<double>(phase) / kPhases;
      double sum = 0;
      for (size_t tap = 0; tap < kTaps; ++tap) {
        phases[phase][tap] = KaiserSinc(static_cast<double>(tap) - kBefore - fraction);
        sum += phases[phase][tap];
      }
      for (double& tap : phases[phase]) tap /= sum;
    }
    std::vector<float> rows(kPhases * 2 * kRowFloats);
    for (size_t phase = 0; phase < kPhases; ++phase) {
      float* taps = rows.data() + phase * 2 * kRowFloats;
      float* changes = taps + kRowFloats;
      for (size_t tap = 0; tap < kTaps; ++tap) {
        const double change = phases[phase + 1][tap] - phases[phase][tap];
        for (size_t channel = 0; channel < kChannels; ++channel) {
          taps[tap * kChannels + channel] = static_cast<float>(phases[phase][tap]);
          changes[tap * kChannels + channel] = static_cast<float>(change);
        }
      }
    }
    return rows;
  }();
  return table;
}

// On x86-64 the filter is built for the baseline and again with AVX2 and
// FMA, which the loader picks for the processor: on those of the last ten
// years it takes a third less time. Not under ThreadSanitizer, whose
// runtime is not up yet when the loader asks which to pick.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define RESAMPLER_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#define RESAMPLER_INLINE __attribute__((always_inline)) inline
#else
#define RESAMPLER_CLONES
#define RESAMPLER_INLINE
#endif

size_t FrameOf(uint64_t position) { return static_cast<size_t>(position >> kFractionBits); }

}  // namespace

DriftResampler::DriftResampler() : table_(PhaseTable().data()) {
  SetRatio(1);
  Reset();
}

void DriftResampler::SetRatio(double ratio) {
  step_ = static_cast<uint64_t>(std::llround(ratio * static_cast<double>(kOne)));
}

void DriftResampler::Reset() {
  held_.assign(kBefore * kChannels, 0.0f);
  position_ = uint64_t{kBefore} << kFractionBits;
}

RESAMPLER_CLONES
void DriftResampler::Process(const float* in, size_t* taken, float* out, size_t* made) {
  const size_t heldFrames = held_.size() / kChannels;
  const size_t reach = heldFrames + *taken;  // frames there are to read
  size_t count = 0;
  while (count < *made && FrameOf(position_ + count * step_) + kLookahead < reach) ++count;
  const size_t needed =
      count == 0 ? heldFrames : FrameOf(position_ + (count - 1) * step_) + kLookahead + 1;
  const size_t taking = needed > heldFrames ? needed - heldFrames : 0;
  held_.insert(held_.end(), in, in + taking * kChannels);
  for (size_t frame = 0; frame < count; ++frame) {
    Render(position_ + frame * step_, out + frame * kChannels);
  }
  position_ += count * step_;
  // What no later frame reaches goes.
  const size_t gone = std::min(FrameOf(position_), held_.size() / kChannels + kBefore) - kBefore;
  held_.erase(held_.begin(), held_.begin() + gone * kChannels);
  position_ -= uint64_t{gone} << kFractionBits;
  *taken = taking;
  *made = count;
}

// One frame at `position`: on a whole frame that frame as it is, else the
// taps interpolated between the two phases about the fraction, over the
// frames about it.
RESAMPLER_INLINE void DriftResampler::Render(uint64_t position, float* out) const {
  const float* frames = held_.data() + (FrameOf(position) - kBefore) * kChannels;
  const auto fraction = static_cast<uint32_t>(position);
  if (fraction == 0) {
    out[0] = frames[kBefore * kChannels];
    out[1] = frames[kBefore * kChannels + 1];
    return;
  }
  constexpr int kBetweenBits = kFractionBits - kPhaseBits;
  const float* taps = table_ + (fraction >> kBetweenBits) * 2 * kRowFloats;
  const float* changes = taps + kRowFloats;
  const float between = static_cast<float>(fraction & ((uint32_t{1} << kBetweenBits) - 1)) /
                        static_cast<float>(uint32_t{1} << kBetweenBits);
  // Eight sums, alternately left and right, that the compiler keeps in
  // vector registers.
  constexpr size_t kLanes = 8;
  std::array<float, kLanes> sums{};
  for (size_t i = 0; i < kRowFloats; i += kLanes) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
      sums[lane] += (taps[i + lane] + between * changes[i + lane]) * frames[i + lane];
    }
  }
  out[0] = sums[0] + sums[2] + sums[4] + sums[6];
  out[1] = sums[1] + sums[3] + sums[5] + sums[7];
}
