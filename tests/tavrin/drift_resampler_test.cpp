// The playout's resampler: a tone through it at the rates the playout sets
// comes out at the corrected frequency with everything else far below it; at
// a ratio of one it passes the stream bit for bit; and what comes out does
// not depend on how the stream was cut into requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tavrin/playback/drift_resampler.h"

namespace {

constexpr double kRate = 44100;
constexpr size_t kBlock = 441;

std::vector<float> StereoTone(double hz, size_t frames) {
  std::vector<float> samples(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / kRate;
    samples[2 * i] = static_cast<float>(0.5 * std::sin(phase));
    samples[2 * i + 1] = static_cast<float>(0.5 * std::cos(phase));
  }
  return samples;
}

// All of `in` through a resampler in requests of `request(i)` frames each,
// the ratio set before each.
template <typename Request, typename Ratio>
std::vector<float> Resampled(const std::vector<float>& in, Request request, Ratio ratio) {
  DriftResampler resampler;
  std::vector<float> out;
  size_t at = 0;
  for (size_t i = 0; at < in.size() / 2; ++i) {
    resampler.SetRatio(ratio(i));
    std::vector<float> block(2 * request(i));
    size_t taken = in.size() / 2 - at;
    size_t made = request(i);
    resampler.Process(in.data() + 2 * at, &taken, block.data(), &made);
    at += taken;
    out.insert(out.end(), block.begin(), block.begin() + 2 * made);
    if (taken == 0 && made == 0) break;
  }
  return out;
}

// Of one channel from `from` on: everything but a sine at `hz` (its phase
// and level fitted), against the sine, in dB.
double AllButTheToneDb(const std::vector<float>& stereo, int channel, double hz, size_t from) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  const size_t frames = stereo.size() / 2;
  for (size_t i = from; i < frames; ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / kRate;
    const double s = std::sin(phase), c = std::cos(phase), y = stereo[2 * i + channel];
    ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double tone = 0, rest = 0;
  for (size_t i = from; i < frames; ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / kRate;
    const double fit = a * std::sin(phase) + b * std::cos(phase);
    tone += fit * fit;
    rest += (stereo[2 * i + channel] - fit) * (stereo[2 * i + channel] - fit);
  }
  return 10 * std::log10(rest / tone);
}

TEST(DriftResampler, ATonePlaysAtTheCorrectedRateWithAllElseFarBelowIt) {
  const struct {
    double hz;
    double ratio;
  } cases[] = {{1000, 1.002},  {1000, 0.998},    {10000, 1.002}, {10000, 0.998},
               {17000, 1.002}, {17000, 0.998},   {19000, 1.002}, {19000, 0.998},
               {440, 0.9995},  {17000, 1.00003}};
  for (const auto& c : cases) {
    const auto in = StereoTone(c.hz, 3 * 44100);
    const auto out = Resampled(in, [](size_t) { return kBlock; }, [&](size_t) { return c.ratio; });
    // Input frames per output frame: the tone comes out that much higher.
    const double heard = c.hz * c.ratio;
    for (int channel = 0; channel < 2; ++channel) {
      EXPECT_LT(AllButTheToneDb(out, channel, heard, 4410), -90)
          << c.hz << " Hz at " << c.ratio << ", channel " << channel;
    }
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 3 * 44100 / c.ratio, 30) << c.hz;
  }
}

TEST(DriftResampler, AtARatioOfOneTheStreamPassesBitForBit) {
  std::vector<float> in = StereoTone(997, 10000);
  for (size_t i = 0; i < in.size(); i += 7) in[i] = -in[i] * 1.7f;  // not a smooth signal
  const auto out =
      Resampled(in, [](size_t i) { return 100 + i % 37; }, [](size_t) { return 1.0; });
  ASSERT_EQ(out.size(), in.size() - 2 * DriftResampler::kLookahead);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[i]) << "sample " << i;
}

TEST(DriftResampler, WhatComesOutDoesNotDependOnHowTheRequestsCutIt) {
  const auto in = StereoTone(3000, 20000);
  const auto ratio = [](size_t i) { return 1 + 0.0015 * std::sin(static_cast<double>(i)); };
  // The ratio changes every 1,000 frames out: at every request of 1,000,
  // and at every tenth of 100.
  const auto whole = Resampled(in, [](size_t) { return 1000; }, ratio);
  const auto cut =
      Resampled(in, [](size_t) { return 100; }, [&](size_t i) { return ratio(i / 10); });
  ASSERT_EQ(cut.size(), whole.size());
  for (size_t i = 0; i < cut.size(); ++i) ASSERT_EQ(cut[i], whole[i]) << "sample " << i;
}

TEST(DriftResampler, ItTakesOnlyWhatTheFramesItMakesNeed) {
  DriftResampler resampler;
  resampler.SetRatio(1.001);
  const auto in = StereoTone(500, 2000);
  std::vector<float> out(2 * 2000);
  size_t taken = 2000, made = 0;
  resampler.Process(in.data(), &taken, out.data(), &made);
  EXPECT_EQ(taken, 0u) << "no room, nothing taken";
  taken = 2000, made = 1000;
  resampler.Process(in.data(), &taken, out.data(), &made);
  EXPECT_EQ(made, 1000u);
  // The 1000th frame out is at 999 * 1.001 frames in, and needs the
  // lookahead past it.
  EXPECT_EQ(taken, static_cast<size_t>(999 * 1.001) + DriftResampler::kLookahead + 1);
}

}  // namespace
