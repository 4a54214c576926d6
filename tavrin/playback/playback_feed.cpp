#include "tavrin/playback/playback_feed.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tavrin/common/note.h"
#include "tavrin/common/stream_format.h"

namespace {

constexpr double kRate = kStreamRate;

// Audio, whatever the sender sent: a sample that is not a number, or is
// infinite, is silence (a NaN in a float mix silences every stream on the
// sink); the rest is clamped to full scale. Returns whether it was audio.
bool MakeAudio(float& sample) {
  if (std::isnan(sample) || std::isinf(sample)) {
    sample = 0.0f;
    return false;
  }
  if (std::fabs(sample) <= 1.0f) return true;
  sample = std::copysign(1.0f, sample);
  return false;
}

// Returns how many of the `count` samples were not audio.
uint64_t MakeAudio(float* samples, size_t count) {
  uint64_t nonAudio = 0;
  for (size_t i = 0; i < count; ++i) nonAudio += MakeAudio(samples[i]) ? 0 : 1;
  return nonAudio;
}

// Where the first frame that is not silent lies of `frames`, or `frames`.
size_t FirstSoundFrame(const float* samples, size_t frames) {
  for (size_t frame = 0; frame < frames; ++frame) {
    if (samples[2 * frame] != 0.0f || samples[2 * frame + 1] != 0.0f) return frame;
  }
  return frames;
}

// Arrivals kept at most while no player takes them (its sound server
// stalled): the oldest go, which only tells of the link less.
constexpr size_t kMostArrivalsKept = 4096;

// How many samples of a sender that has gone were not audio, if any were.
void NoteNonAudioCount(const PlaybackFeed& feed) {
  const uint64_t count = feed.nonAudioSamples();
  if (count == 0) return;
  Note("playback: [" + feed.address() + "]: " + std::to_string(count) +
       " samples that were not audio, played as silence or at full scale");
}

}  // namespace

void PlaybackFeed::Hand(const uint8_t* bytes, size_t length, Clock::time_point now) {
  uint64_t nonAudio = relayOnly_ ? 0 : HandWholeFrames(bytes, length, now);
  bool first = true;
  for (const auto& tap : LiveTaps(length)) {
    const uint64_t tapped = tap->HandWholeFrames(bytes, length, now);
    if (relayOnly_ && first) nonAudio = tapped;
    first = false;
    tap->Tell();
  }
  NoteNonAudio(nonAudio);
}

std::shared_ptr<PlaybackFeed> PlaybackFeed::Tap(std::function<void()> told) {
  auto tap = std::make_shared<PlaybackFeed>(address_);
  tap->told_ = std::move(told);
  const FeedLock lock(mutex_);
  // It begins at the next whole frame.
  tap->skipBytes_ = (kFrameBytes - bytePhase_) % kFrameBytes;
  tap->ended_ = ended_;
  tap->endedAt_ = endedAt_;
  tap->connections_ = connections_;
  taps_.push_back(tap);
  return tap;
}

// The taps their players still keep, to be handed `handing` bytes more of
// the stream; those let go are forgotten.
std::vector<std::shared_ptr<PlaybackFeed>> PlaybackFeed::LiveTaps(size_t handing) {
  const FeedLock lock(mutex_);
  bytePhase_ = (bytePhase_ + handing) % kFrameBytes;
  std::vector<std::shared_ptr<PlaybackFeed>> live;
  for (auto at = taps_.begin(); at != taps_.end();) {
    auto tap = at->lock();
    at = tap == nullptr ? taps_.erase(at) : std::next(at);
    if (tap != nullptr) live.push_back(std::move(tap));
  }
  return live;
}

uint64_t PlaybackFeed::HandWholeFrames(const uint8_t* bytes, size_t length,
                                       Clock::time_point now) {
  const FeedLock lock(mutex_);
  const size_t skipped = std::min(length, skipBytes_);
  skipBytes_ -= skipped;
  bytes += skipped;
  length -= skipped;
  uint64_t nonAudio = 0;
  if (partialBytes_ > 0) {
    const size_t taken = std::min(length, kFrameBytes - partialBytes_);
    memcpy(partial_ + partialBytes_, bytes, taken);
    partialBytes_ += taken;
    bytes += taken;
    length -= taken;
    if (partialBytes_ < kFrameBytes) return 0;
    nonAudio += Append(partial_, 1, now);
    partialBytes_ = 0;
  }
  const size_t whole = length / kFrameBytes;
  nonAudio += Append(bytes, whole, now);
  partialBytes_ = length - whole * kFrameBytes;
  memcpy(partial_, bytes + whole * kFrameBytes, partialBytes_);
  KeepTheNewest();
  return nonAudio;
}

// Each frame's latency, counted as it arrives: those held before it, and
// what the server has left of what it had (it plays on in real time).
// Returns how many of the samples were not audio.
uint64_t PlaybackFeed::Append(const uint8_t* frames, size_t count, Clock::time_point now) {
  if (count == 0) return 0;
  const double sinceNoted = std::chrono::duration<double>(now - serverAt_).count();
  const double server = std::max(0.0, serverSeconds_ - sinceNoted);
  const auto held = static_cast<double>(HeldFrames());
  const auto n = static_cast<double>(count);
  const double oldest = held / kRate + server;
  // The newest packet of orlune's (10 ms) is timed by its middle frame, as
  // the arrivals' mean latency is: however the network split it, that frame
  // lies half a packet before the newest one held.
  const double newest = held + n - 1;
  latestAhead_ = (newest - std::min(newest / 2, (static_cast<double>(kPacketFrames) - 1) / 2)) / kRate;
  latestLatency_ = latestAhead_ + server;
  latestAt_ = now;
  arrivalLatencySum_ += n * oldest + n * (n - 1) / 2 / kRate;
  arrivedFrames_ += count;
  const size_t at = samples_.size();
  samples_.resize(at + 2 * count);
  memcpy(samples_.data() + at, frames, count * kFrameBytes);
  const uint64_t nonAudio = MakeAudio(samples_.data() + at, 2 * count);
  KeepArrival(now, samples_.data() + at, count);
  return nonAudio;
}

void PlaybackFeed::KeepArrival(Clock::time_point now, const float* samples, size_t frames) {
  const size_t sound = FirstSoundFrame(samples, frames);
  if (keepArrivals_ && sound < frames) {
    if (arrivals_.size() >= kMostArrivalsKept) arrivals_.pop_front();
    arrivals_.push_back({now, framesArrived_ + sound, framesArrived_ + frames, newConnection_});
    newConnection_ = false;
  }
  framesArrived_ += frames;
}

void PlaybackFeed::KeepArrivals(bool keep) {
  keepArrivals_ = keep;
  arrivals_.clear();
}

void PlaybackFeed::TakeArrivals(Arrivals* arrivals) {
  arrivals->clear();
  arrivals->swap(arrivals_);
}

// The first samples that are not audio are said once on standard error.
void PlaybackFeed::NoteNonAudio(uint64_t count) {
  if (count == 0) return;
  if (nonAudioSamples_.fetch_add(count) == 0) {
    Note("playback: [" + address_ +
         "]: sends samples that are not audio (not a number, infinite or past full scale); "
         "they play as silence or at full scale");
  }
}

void PlaybackFeed::NoteServerLatency(double seconds, Clock::time_point at) {
  serverSeconds_ = seconds;
  serverAt_ = at;
}

double PlaybackFeed::LatencyStartingAt(Clock::time_point now, double serverSeconds) const {
  return std::chrono::duration<double>(now - latestAt_).count() + latestAhead_ + serverSeconds;
}

void PlaybackFeed::StartPlaying(Clock::time_point now, double serverSeconds, double leadSeconds) {
  latestLatency_ = LatencyStartingAt(now, serverSeconds) + leadSeconds;
}

// Frames that were ahead of the newest went unplayed: the newest frames'
// latency is that much less.
void PlaybackFeed::Dropped(size_t frames) {
  const double seconds = static_cast<double>(frames) / kRate;
  latestAhead_ -= seconds;
  latestLatency_ -= seconds;
  framesNotPlayed_ += frames;
}

bool PlaybackFeed::TakeArrivalLatency(double* seconds) {
  if (arrivedFrames_ == 0) return false;
  *seconds = arrivalLatencySum_ / static_cast<double>(arrivedFrames_);
  arrivalLatencySum_ = 0;
  arrivedFrames_ = 0;
  return true;
}

void PlaybackFeed::Restart() {
  for (const auto& tap : LiveTaps()) {
    tap->Restart();
    tap->Tell();
  }
  const FeedLock lock(mutex_);
  ++connections_;
  bytePhase_ = 0;
  skipBytes_ = 0;
  partialBytes_ = 0;
  ended_ = false;
  newConnection_ = true;
}

void PlaybackFeed::End(Clock::time_point now) {
  for (const auto& tap : LiveTaps()) {
    tap->End(now);
    tap->Tell();
  }
  const FeedLock lock(mutex_);
  ended_ = true;
  endedAt_ = now;
}

void PlaybackFeed::Tell() {
  if (told_) told_();
}

void PlaybackFeed::Consume(size_t frames) {
  first_ += 2 * frames;
  // The played part goes once it is as long as what is held: the copy
  // costs no more than the samples' own.
  if (first_ >= samples_.size() / 2) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

bool PlaybackFeed::EndedSince(Clock::time_point since) const {
  return ended_ && endedAt_ <= since;
}

void PlaybackFeed::KeepTheNewest() {
  if (HeldFrames() <= mostHeld_) return;
  const size_t cut = HeldFrames() - mostHeld_;
  Consume(cut);
  Dropped(cut);
}

std::shared_ptr<PlaybackFeed> PlaybackFeeds::Resume(const std::string& address) {
  std::shared_ptr<PlaybackFeed> feed;
  bool made = false;
  {
    const FeedLock lock(mutex_);
    auto& slot = feeds_[address];
    made = slot == nullptr;
    if (made) slot = std::make_shared<PlaybackFeed>(address, relayOnly_);
    feed = slot;
    feed->Restart();
  }
  if (made) changed_();
  return feed;
}

std::vector<std::shared_ptr<PlaybackFeed>> PlaybackFeeds::All() {
  const FeedLock lock(mutex_);
  std::vector<std::shared_ptr<PlaybackFeed>> all;
  for (const auto& entry : feeds_) all.push_back(entry.second);
  return all;
}

size_t PlaybackFeeds::LetGoEndedBefore(PlaybackFeed::Clock::time_point since) {
  std::vector<std::shared_ptr<PlaybackFeed>> letGo;
  {
    const FeedLock lock(mutex_);
    for (auto at = feeds_.begin(); at != feeds_.end();) {
      bool ended = false;
      {
        const auto feedLock = at->second->Lock();
        ended = at->second->EndedSince(since);
      }
      if (ended) letGo.push_back(at->second);
      at = ended ? feeds_.erase(at) : std::next(at);
    }
  }
  // Said without the lock, which the polling thread takes for each sender.
  for (const auto& feed : letGo) NoteNonAudioCount(*feed);
  return letGo.size();
}
