// What the polling thread hands to the playback (pulse_player.h): one feed for
// each sender's address, which goes on across its connections, so that a
// sender that reconnects, or a new connection that takes over, plays on in
// the same playback stream. The polling thread only appends and marks; the
// playback thread takes, under the feed's lock, which is never held while
// anything waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/stream_format.h"
#include "tavrin/playback/feed_lock.h"

class PlaybackFeed {
 public:
  using Clock = std::chrono::steady_clock;
  // What a feed holds at most, in frames, while nothing plays it (the sound
  // server away): half a second. Past it the oldest frames go, as the drop
  // rule would have them go once it plays. A player sets its own bound,
  // which follows its target, while it plays the feed.
  static constexpr size_t kMostHeldUnplayed = kStreamRate / 2;

  // `relayOnly`: it holds nothing of its own, and only hands on to its taps.
  explicit PlaybackFeed(std::string address, bool relayOnly = false)
      : address_(std::move(address)), relayOnly_(relayOnly) {}

  // A feed of its own for another player of the same sender (a browser's
  // relay): from now on it is handed what this one is handed, begins again
  // and ends as it does, while the player keeps it. `told`, if given, is
  // called on the polling thread after each of those, with no feed's lock
  // held.
  std::shared_ptr<PlaybackFeed> Tap(std::function<void()> told = {});

  // From the polling thread: bytes that arrived at `now`, in any split.
  // What is handed to the player is audio: samples that are not a number
  // or infinite become silence, the rest is clamped to full scale.
  void Hand(const uint8_t* bytes, size_t length, Clock::time_point now);
  // From the polling thread: the connection ended, and none took over.
  void End(Clock::time_point now);

  const std::string& address() const { return address_; }
  // Samples handed that were not audio, since the feed was made.
  uint64_t nonAudioSamples() const { return nonAudioSamples_.load(); }
  // Frames that arrived and will never play: dropped to get back to the
  // target, or past what the feed may hold. Under Lock().
  uint64_t framesNotPlayed() const { return framesNotPlayed_; }

  // For the playback thread, under lock(): the samples held, interleaved,
  // from first() on, which it consumes and drops itself.
  FeedLock Lock() { return FeedLock(mutex_); }
  std::vector<float>& samples() { return samples_; }
  size_t first() const { return first_; }
  size_t HeldFrames() const { return (samples_.size() - first_) / 2; }
  void Consume(size_t frames);
  // The sound server had `seconds` of the stream to play at `at`.
  void NoteServerLatency(double seconds, Clock::time_point at);
  // The mean latency of the frames that arrived since the last call, each
  // from its arrival: the frames held before it and what the server had to
  // play then. False when none arrived. Read at arrival, it does not depend
  // on when the server asks for audio against when packets come.
  bool TakeArrivalLatency(double* seconds);
  // The latency of the newest packet's worth of frames (the middle one's),
  // while they are played.
  double LatestLatency() const { return latestLatency_; }
  // Theirs should playing start now, behind `serverSeconds` the server
  // still has to play, after waiting since they arrived.
  double LatencyStartingAt(Clock::time_point now, double serverSeconds) const;
  // Playing starts now, after `leadSeconds` more of silence.
  void StartPlaying(Clock::time_point now, double serverSeconds, double leadSeconds);
  // `frames` frames ahead of the last to arrive were dropped.
  void Dropped(size_t frames);
  // While a player plays the feed: at most `frames` held; 0 gives the bound
  // back to kMostHeldUnplayed. Under Lock().
  void SetMostHeld(size_t frames) { mostHeld_ = frames > 0 ? frames : kMostHeldUnplayed; }
  // Sound that arrived: when, the stream's count of the first frame of it
  // that was not silent (counted across the sender's connections), and the
  // count after its last.
  struct Arrival {
    Clock::time_point at;
    uint64_t frame;
    uint64_t end;
    bool newConnection;  // the first since the sender connected again
  };
  using Arrivals = std::deque<Arrival>;
  // While a player plays the feed, the arrivals of sound are kept for it to
  // take. Under Lock().
  void KeepArrivals(bool keep);
  // The arrivals kept since the last call, oldest first, into `arrivals`.
  void TakeArrivals(Arrivals* arrivals);
  // Ended since `since` or before: let go, whether it was played out or not.
  bool EndedSince(Clock::time_point since) const;
  // The sender's connections begun, and whether the last has ended. Under
  // Lock().
  uint64_t connections() const { return connections_; }
  bool ended() const { return ended_; }

 private:
  friend class PlaybackFeeds;
  // A new connection of the sender begins, on a frame boundary.
  void Restart();
  void Tell();
  uint64_t HandWholeFrames(const uint8_t* bytes, size_t length, Clock::time_point now);
  uint64_t Append(const uint8_t* frames, size_t count, Clock::time_point now);
  void NoteNonAudio(uint64_t count);
  void KeepArrival(Clock::time_point now, const float* samples, size_t frames);
  void KeepTheNewest();
  std::vector<std::shared_ptr<PlaybackFeed>> LiveTaps(size_t handing = 0);

  const std::string address_;
  const bool relayOnly_;
  std::vector<std::weak_ptr<PlaybackFeed>> taps_;  // under mutex_
  std::function<void()> told_;  // a tap's, set as it is made
  size_t bytePhase_ = 0;  // of the bytes handed, past the last whole frame
  size_t skipBytes_ = 0;  // a tap's, up to its first whole frame
  FeedMutex mutex_;
  std::vector<float> samples_;
  size_t first_ = 0;
  uint8_t partial_[8] = {};
  size_t partialBytes_ = 0;
  double serverSeconds_ = 0;
  Clock::time_point serverAt_{};
  double arrivalLatencySum_ = 0;  // frame-seconds
  size_t arrivedFrames_ = 0;
  double latestLatency_ = 0;
  double latestAhead_ = 0;  // of it: the frames held ahead of it
  Clock::time_point latestAt_{};
  bool ended_ = false;
  uint64_t connections_ = 0;
  Clock::time_point endedAt_{};
  size_t mostHeld_ = kMostHeldUnplayed;
  uint64_t framesNotPlayed_ = 0;
  uint64_t framesArrived_ = 0;
  bool keepArrivals_ = false;
  bool newConnection_ = true;
  Arrivals arrivals_;
  std::atomic<uint64_t> nonAudioSamples_{0};
};

// Every sender's feed, by address. The polling thread asks for them; the
// playback thread looks at them all and lets go those that ended long ago.
class PlaybackFeeds {
 public:
  // `changed` is called (from the polling thread) as a feed is made, so that
  // the playback thread gives it a stream at once. `relayOnly`: its feeds
  // hold nothing, and are only tapped.
  explicit PlaybackFeeds(std::function<void()> changed, bool relayOnly = false)
      : changed_(std::move(changed)), relayOnly_(relayOnly) {}

  // The feed of a sender's address, made when it has none, as a new
  // connection of the sender begins: in one step, so that the feed cannot
  // be let go between.
  std::shared_ptr<PlaybackFeed> Resume(const std::string& address);
  std::vector<std::shared_ptr<PlaybackFeed>> All();
  // Lets go the feeds that ended before `since`, each saying how many of
  // its samples were not audio, if any were; returns how many.
  size_t LetGoEndedBefore(PlaybackFeed::Clock::time_point since);
  // How long a player keeps a feed whose sender has gone, for a sender that
  // comes back.
  static constexpr auto kLingerAfterEnd = std::chrono::seconds(5);

 private:
  std::function<void()> changed_;
  const bool relayOnly_;
  FeedMutex mutex_;
  std::map<std::string, std::shared_ptr<PlaybackFeed>> feeds_;
};
