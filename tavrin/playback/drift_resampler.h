// The resampler a playout plays its sender's stream through: the stream's
// own rate in and out, played a little faster or slower (a fraction of a
// per cent) to hold the latency. A windowed sinc of 48 taps (Kaiser), from
// a table of its phases with the taps between two phases interpolated:
// everything but the signal is more than 95 dB below it up to 19 kHz, and
// at a ratio of exactly one, once the stream is on a whole frame, what
// comes out is what went in, bit for bit, and no filter runs. Stereo,
// interleaved floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class DriftResampler {
 public:
  // The frames past a frame that must be in before it can come out: what
  // the resampler holds back of its input.
  static constexpr size_t kLookahead = 24;

  DriftResampler();

  // Input frames per output frame, within a few per cent of one.
  void SetRatio(double ratio);
  // From `*taken` frames at `in` into room for `*made` frames at `out`; on
  // return they are the frames it took and the frames it made. It takes only
  // what the frames it makes need; what it took and has not played yet it
  // holds (kLookahead frames, and a fraction).
  void Process(const float* in, size_t* taken, float* out, size_t* made);
  // As new: nothing held, and the next frame in is the next frame out.
  void Reset();

 private:
  void Render(uint64_t position, float* out) const;

  // Interleaved frames: the filter's half before the position's frame, that
  // frame and those after it that have come in.
  std::vector<float> held_;
  const float* const table_;  // the filter's phases, shared by every resampler
  uint64_t position_ = 0;  // in held_, in frames times 2^32
  uint64_t step_ = 0;      // the ratio, in the same units
};
