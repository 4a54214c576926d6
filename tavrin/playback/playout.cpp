#include "tavrin/playback/playout.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>

#include "tavrin/common/stream_format.h"

namespace {

// The longest step between two readings that the control loop integrates:
// a longer one (the output stopped asking) is no drift.
constexpr double kLongestStepSeconds = 0.1;
// speexdsp's quality 3: everything that is not the signal 100 dB below it.
constexpr int kResamplerQuality = 3;
// The rate, input frames per output frame, as a fraction over the frame
// rate: steps of 23 ppm. speexdsp's arithmetic overflows for much larger
// denominators.
constexpr uint32_t kRateDenominator = kStreamRate;

double SecondsOf(size_t frames) { return static_cast<double>(frames) / kStreamRate; }

}  // namespace

Playout::Playout(std::shared_ptr<PlaybackFeed> feed, double targetSeconds)
    : feed_(std::move(feed)),
      target_(targetSeconds),
      control_(targetSeconds),
      resampler_(speex_resampler_init(kStreamChannels, kStreamRate, kStreamRate,
                                      kResamplerQuality, nullptr)),
      lastReading_(Clock::now()) {
  if (resampler_ != nullptr) speex_resampler_skip_zeros(resampler_);
  const auto lock = feed_->Lock();
  feed_->SetMostHeld(MostHeldWhilePlaying(target_));
}

Playout::~Playout() {
  if (resampler_ != nullptr) speex_resampler_destroy(resampler_);
  const auto lock = feed_->Lock();
  feed_->SetMostHeld(0);
}

void Playout::Render(float* out, size_t frames, bool outputTimed, double outputSeconds,
                     Clock::time_point now) {
  std::fill(out, out + frames * kStreamChannels, 0.0f);
  const size_t from = TakeTail(out, frames);
  const auto lock = feed_->Lock();
  if (!playing_ && outputTimed) StartWhenDue(outputSeconds, frames - from, now);
  if (playing_) Play(out, from, frames, now);
  if (outputTimed) feed_->NoteServerLatency(outputSeconds + SecondsOf(frames), now);
}

// What was left of the last sound as it ran dry goes first; returns the
// frames it filled.
size_t Playout::TakeTail(float* out, size_t frames) {
  const size_t taken = std::min(frames, tail_.size() / kStreamChannels);
  std::copy(tail_.begin(), tail_.begin() + taken * kStreamChannels, out);
  tail_.erase(tail_.begin(), tail_.begin() + taken * kStreamChannels);
  return taken;
}

// Under the feed's lock, while silence plays: starts playing once the last
// frames to arrive have waited for the target, from within this request,
// after as much silence as they still have to wait.
void Playout::StartWhenDue(double outputSeconds, size_t frames, Clock::time_point now) {
  if (feed_->HeldFrames() == 0) return;
  const double due = target_ - feed_->LatencyStartingAt(now, outputSeconds);
  if (due >= SecondsOf(frames)) return;
  lead_ = due > 0 ? static_cast<size_t>(due * kStreamRate) : 0;
  feed_->StartPlaying(now, outputSeconds, SecondsOf(lead_));
  playing_ = true;
  StartReadingAgain();
}

// Under the feed's lock: what arrived while the latency jumped (a start, a
// drop) tells nothing of the clocks.
void Playout::StartReadingAgain() {
  double jumped = 0;
  feed_->TakeArrivalLatency(&jumped);
  control_.Restart();
}

// Under the feed's lock: resampled into `out` from frame `from` to
// `frames`, after the lead of silence a start leaves.
void Playout::Play(float* out, size_t from, size_t frames, Clock::time_point now) {
  const size_t dropping = FramesToDrop(feed_->LatestLatency(), target_, feed_->HeldFrames());
  if (dropping > 0) {
    feed_->Dropped(DropFrames(feed_->samples(), feed_->first(), dropping));
    StartReadingAgain();
  }
  const double step =
      std::min(std::chrono::duration<double>(now - lastReading_).count(), kLongestStepSeconds);
  double arrived = 0;
  if (feed_->TakeArrivalLatency(&arrived)) {
    ratio_ = control_.Update(arrived, step);
    lastReading_ = now;
  }

  const size_t start = from + std::min(lead_, frames - from);
  lead_ = 0;
  const size_t made = start + Resample(out + start * kStreamChannels, frames - start);
  if (made < frames) RunDry(out, made, frames);
}

// Resamples what is held into `frames` frames at `into`, at the rate the
// control loop set; the resampler takes only what they need, and keeps no
// more than its filter's length. Returns the frames made.
size_t Playout::Resample(float* into, size_t frames) {
  speex_resampler_set_rate_frac(resampler_,
                                static_cast<uint32_t>(std::lround(ratio_ * kRateDenominator)),
                                kRateDenominator, kStreamRate, kStreamRate);
  auto taken = static_cast<spx_uint32_t>(feed_->HeldFrames());
  auto made = static_cast<spx_uint32_t>(frames);
  speex_resampler_process_interleaved_float(resampler_, feed_->samples().data() + feed_->first(),
                                            &taken, into, &made);
  feed_->Consume(taken);
  return made;
}

// Ran dry: what the resampler holds of the last frames plays out (it is
// given silence after them), so that the sound ends where it ended rather
// than a filter's length early; silence follows, until the target's worth
// is held again. What does not fit in this request (`out` from `made` to
// `frames`) goes first in the next.
void Playout::RunDry(float* out, size_t made, size_t frames) {
  const auto latency = static_cast<size_t>(speex_resampler_get_input_latency(resampler_));
  std::vector<float> after(latency * kStreamChannels, 0.0f);
  std::vector<float> played(2 * latency * kStreamChannels);
  auto taken = static_cast<spx_uint32_t>(latency);
  auto count = static_cast<spx_uint32_t>(2 * latency);
  speex_resampler_process_interleaved_float(resampler_, after.data(), &taken, played.data(),
                                            &count);
  const size_t fits = std::min<size_t>(count, frames - made);
  std::copy(played.begin(), played.begin() + fits * kStreamChannels,
            out + made * kStreamChannels);
  tail_.assign(played.begin() + fits * kStreamChannels, played.begin() + count * kStreamChannels);
  speex_resampler_reset_mem(resampler_);
  speex_resampler_skip_zeros(resampler_);
  playing_ = false;
}
