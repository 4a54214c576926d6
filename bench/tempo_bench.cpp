// The ways tavrin could play away 200 ms of latency it no longer needs,
// side by side, on a chord of three tones: cut out at once (its drop: the
// oldest sound goes), played 0.2 % fast by its resampler (the pitch up as
// much, the most its rate control ever plays), or a tempo change that keeps
// the pitch, SoundTouch's and Rubber Band's, at 2 % and 5 % fast. Prints for
// each how long catching up took, the pitch it played at, and what it added
// to the sound while it did: the residual of a 10 ms window every 5 ms
// once the chord at the pitch played is taken out (dB against the chord),
// how long it was heard (in the windows of -60 dB or more) and the loudest;
// and the CPU per minute of sound out (the thread's run time, ns).
#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process_usage.h"
#include "tavrin/playback/drift_resampler.h"
#include "tavrin/playback/latency_policy.h"

namespace {

constexpr int kRate = 44100;
constexpr size_t kBlockFrames = 441;
constexpr double kExcessSeconds = 0.2;
constexpr std::array<double, 3> kChordHz = {440.0, 1250.3, 3100.7};
constexpr double kToneAmplitude = 0.2;
constexpr size_t kWindowFrames = 441;

// The chord, stereo interleaved: long enough for the slowest way, made
// before any is timed.
const std::vector<float>& Chord() {
  static const std::vector<float> chord = [] {
    std::vector<float> out(2 * 110 * kRate);
    for (size_t n = 0; n < out.size() / 2; ++n) {
      double sample = 0;
      for (const double hz : kChordHz) {
        sample += kToneAmplitude * std::sin(2 * M_PI * hz * static_cast<double>(n) / kRate);
      }
      out[2 * n] = out[2 * n + 1] = static_cast<float>(sample);
    }
    return out;
  }();
  return chord;
}

const float* ChordAt(size_t frame) { return Chord().data() + 2 * frame; }

// What one way of catching up played: the sound out, where catching up
// began and ended in it (frames), and the pitch it played at (against the
// chord's).
struct Played {
  std::vector<float> out;
  size_t from = 0;  // the windows looked at
  size_t to = 0;
  double took = 0;  // s of sound out
  double pitch = 1;
  int64_t ns = 0;
};

// A tempo changer's two calls: put interleaved frames in, take out what is
// ready (at most `room` frames), with the tempo set before each block.
struct Stretcher {
  std::function<void(double tempo)> setTempo;
  std::function<void(const float* in, size_t frames)> put;
  std::function<size_t(float* out, size_t room)> take;
};

Stretcher SoundTouchOf() {
  auto touch = std::make_shared<soundtouch::SoundTouch>();
  touch->setSampleRate(kRate);
  touch->setChannels(2);
  return {[touch](double tempo) { touch->setTempo(tempo); },
          [touch](const float* in, size_t frames) {
            touch->putSamples(in, static_cast<unsigned>(frames));
          },
          [touch](float* out, size_t room) {
            return static_cast<size_t>(touch->receiveSamples(out, static_cast<unsigned>(room)));
          }};
}

Stretcher RubberBandOf(RubberBand::RubberBandStretcher::Options engine) {
  using Band = RubberBand::RubberBandStretcher;
  auto band = std::make_shared<Band>(kRate, 2, Band::OptionProcessRealTime | engine);
  auto left = std::make_shared<std::vector<float>>();
  auto right = std::make_shared<std::vector<float>>();
  return {[band](double tempo) { band->setTimeRatio(1 / tempo); },
          [band, left, right](const float* in, size_t frames) {
            left->resize(frames);
            right->resize(frames);
            for (size_t n = 0; n < frames; ++n) {
              (*left)[n] = in[2 * n];
              (*right)[n] = in[2 * n + 1];
            }
            const float* channels[] = {left->data(), right->data()};
            band->process(channels, frames, false);
          },
          [band, left, right](float* out, size_t room) {
            const size_t frames = std::min<size_t>(std::max(band->available(), 0), room);
            left->resize(frames);
            right->resize(frames);
            float* channels[] = {left->data(), right->data()};
            band->retrieve(channels, frames);
            for (size_t n = 0; n < frames; ++n) {
              out[2 * n] = (*left)[n];
              out[2 * n + 1] = (*right)[n];
            }
            return frames;
          }};
}

// Two seconds at the chord's own tempo, then `tempo` until the excess is
// played away, then two seconds more.
Played ByTempo(const Stretcher& stretcher, double tempo) {
  Played played;
  const double catchingUp = kExcessSeconds / (tempo - 1);
  size_t in = 0;
  std::vector<float> taken(2 * 8 * kBlockFrames);
  const auto run = [&](double seconds, double now) {
    stretcher.setTempo(now);
    const size_t until = in + static_cast<size_t>(seconds * now * kRate);
    for (; in < until; in += kBlockFrames) {
      stretcher.put(ChordAt(in), kBlockFrames);
      for (size_t got; (got = stretcher.take(taken.data(), taken.size() / 2)) > 0;) {
        played.out.insert(played.out.end(), taken.begin(), taken.begin() + 2 * got);
      }
    }
  };
  const int64_t before = CallingThreadRunTimeNs();
  run(2, 1);
  played.from = played.out.size() / 2;
  run(catchingUp, tempo);
  played.to = played.out.size() / 2;
  played.took = static_cast<double>(played.to - played.from) / kRate;
  run(2, 1);
  played.ns = CallingThreadRunTimeNs() - before;
  return played;
}

// The resampler 0.2 % fast (input frames per output frame) until the excess
// is played away.
Played ByResampler() {
  constexpr double kRatio = 1.002;
  Played played;
  played.pitch = kRatio;
  DriftResampler resampler;
  resampler.SetRatio(kRatio);
  std::vector<float> waiting;
  const size_t outFrames = static_cast<size_t>(kExcessSeconds / (kRatio - 1) * kRate);
  const int64_t before = CallingThreadRunTimeNs();
  for (size_t in = 0; played.out.size() / 2 < outFrames; in += kBlockFrames) {
    waiting.insert(waiting.end(), ChordAt(in), ChordAt(in + kBlockFrames));
    float made[2 * 2 * kBlockFrames];
    size_t taken = waiting.size() / 2;
    size_t room = 2 * kBlockFrames;
    resampler.Process(waiting.data(), &taken, made, &room);
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(2 * taken));
    played.out.insert(played.out.end(), made, made + 2 * room);
  }
  played.ns = CallingThreadRunTimeNs() - before;
  played.from = kRate;  // past the resampler's start
  played.to = played.out.size() / 2;
  played.took = static_cast<double>(outFrames) / kRate;
  return played;
}

// tavrin's drop, two seconds in, then two seconds more.
Played ByDrop() {
  Played played;
  const size_t excess = static_cast<size_t>(kExcessSeconds * kRate);
  std::vector<float> held(ChordAt(0), ChordAt(2 * kRate + excess));
  const int64_t before = CallingThreadRunTimeNs();
  DropFrames(held, 2 * (held.size() / 2 - excess - kWindowFrames), excess);
  played.ns = CallingThreadRunTimeNs() - before;
  played.out = held;
  const size_t next = held.size() / 2 + excess;
  played.out.insert(played.out.end(), ChordAt(next), ChordAt(next + 2 * kRate));
  played.from = held.size() / 2 - 4 * kWindowFrames;
  played.to = held.size() / 2 + 4 * kWindowFrames;
  return played;
}

// The window's residual once the chord at `pitch` (any phase and level of
// each tone) is fitted and taken out, in dB against what was taken out.
double ResidualDb(const std::vector<float>& out, size_t first, double pitch) {
  constexpr size_t kBasis = 2 * kChordHz.size();
  std::array<std::array<double, kBasis + 1>, kBasis> normal{};
  double total = 0;
  for (size_t n = 0; n < kWindowFrames; ++n) {
    std::array<double, kBasis> basis;
    for (size_t tone = 0; tone < kChordHz.size(); ++tone) {
      const double phase = 2 * M_PI * kChordHz[tone] * pitch * static_cast<double>(n) / kRate;
      basis[2 * tone] = std::cos(phase);
      basis[2 * tone + 1] = std::sin(phase);
    }
    const double y = out[2 * (first + n)];
    total += y * y;
    for (size_t i = 0; i < kBasis; ++i) {
      for (size_t j = 0; j < kBasis; ++j) normal[i][j] += basis[i] * basis[j];
      normal[i][kBasis] += basis[i] * y;
    }
  }
  // Gauss-Jordan on the normal equations; the fitted part's power is the
  // solution against the right-hand side.
  std::array<std::array<double, kBasis + 1>, kBasis> solved = normal;
  for (size_t column = 0; column < kBasis; ++column) {
    size_t pivot = column;
    for (size_t row = column + 1; row < kBasis; ++row) {
      if (std::fabs(solved[row][column]) > std::fabs(solved[pivot][column])) pivot = row;
    }
    std::swap(solved[column], solved[pivot]);
    for (size_t row = 0; row < kBasis; ++row) {
      if (row == column) continue;
      const double factor = solved[row][column] / solved[column][column];
      for (size_t k = column; k <= kBasis; ++k) solved[row][k] -= factor * solved[column][k];
    }
  }
  double fitted = 0;
  for (size_t i = 0; i < kBasis; ++i) fitted += solved[i][kBasis] / solved[i][i] * normal[i][kBasis];
  return 10 * std::log10(std::max(total - fitted, 1e-30) / fitted);
}

// Something in a window at least this loud against the chord is heard.
constexpr double kHeardDb = -60;

void Print(const std::string& name, const Played& played) {
  constexpr size_t kStep = kWindowFrames / 2;
  std::vector<double> residuals;
  for (size_t at = played.from; at + kWindowFrames <= played.to; at += kStep) {
    residuals.push_back(ResidualDb(played.out, at, played.pitch));
  }
  const auto heard = std::count_if(residuals.begin(), residuals.end(),
                                   [](double db) { return db >= kHeardDb; });
  const double seconds = static_cast<double>(played.out.size() / 2) / kRate;
  printf("| %s | %.1f s | %+.1f cents | %.0f ms | %.1f dB | %.3f s |\n", name.c_str(), played.took,
         1200 * std::log2(played.pitch), static_cast<double>(heard * kStep) / kRate * 1000,
         *std::max_element(residuals.begin(), residuals.end()),
         static_cast<double>(played.ns) / 1e9 * 60 / seconds);
}

}  // namespace

int main() {
  using Band = RubberBand::RubberBandStretcher;
  printf("Playing away %.0f ms of latency, a chord of %.0f, %.1f and %.1f Hz\n\n",
         kExcessSeconds * 1000, kChordHz[0], kChordHz[1], kChordHz[2]);
  printf("| way | catching up takes | pitch | something besides the chord heard for | the "
         "loudest of it | CPU per minute |\n|---|---|---|---|---|---|\n");
  Chord();
  Print("tavrin's drop", ByDrop());
  Print("tavrin's resampler, 0.2 % fast", ByResampler());
  for (const double tempo : {1.02, 1.05}) {
    const std::string fast = std::to_string(static_cast<int>(std::lround((tempo - 1) * 100)));
    Print("SoundTouch, " + fast + " % fast", ByTempo(SoundTouchOf(), tempo));
    Print("Rubber Band R2, " + fast + " % fast", ByTempo(RubberBandOf(Band::OptionEngineFaster), tempo));
    Print("Rubber Band R3, " + fast + " % fast", ByTempo(RubberBandOf(Band::OptionEngineFiner), tempo));
  }
  return 0;
}
