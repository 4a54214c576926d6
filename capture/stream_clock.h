// The stream's place in time, kept by the capture thread so that the stream
// carries its rate of frames for every second that passes, also while the
// engine hands out nothing at all (Windows' loopback engine does so while
// nothing plays on the device). The engine's time stamps place its packets;
// the stretches between them are filled with silence.
//
// Times are on the performance counter in 100 ns units, as the engine stamps
// its packets.
#pragma once

#include <cstdint>

// Core Audio's unit of time, in buffer durations and packet stamps alike.
constexpr int64_t kHundredNsPerSecond = 10000000;
constexpr int64_t kHundredNsPerMs = kHundredNsPerSecond / 1000;

class StreamClock {
 public:
  // `quietMargin`: how long the engine may deliver nothing before silence is
  // filled in, and the most of a packet that filled silence may cover.
  // `mostSilentFrames`: the most silence written at once; more would only
  // overwrite itself in the ring.
  StreamClock(uint32_t framesPerSecond, int64_t quietMargin, uint32_t mostSilentFrames);

  struct Placement {
    uint32_t silentFramesBefore = 0;  // zero frames that go before the packet
    uint32_t framesSkipped = 0;       // its first frames, already covered by silence
  };

  // Where a packet of `frames` frames whose first frame was recorded at
  // `stamp` goes. Stamps that stray less than the margin from where the
  // stream has got to place nothing differently; after filled silence, the
  // packet goes exactly where its stamp says, though silence covers no more
  // than the margin of the packets that come after it.
  Placement Place(int64_t stamp, uint32_t frames);

  // A packet without a time stamp of its own: it follows what came before.
  // Before the stream's time has started, it does not start it.
  void FollowOn(uint32_t frames);

  // The zero frames to write at `now` because the engine has delivered
  // nothing for longer than the margin: the time since the stream's last
  // frame, less the margin. Nothing before the first packet with a time
  // stamp, which starts the stream's time: until then there is no telling
  // silence from an engine that has not begun.
  uint32_t SilenceDue(int64_t now);

 private:
  int64_t Reached() const;
  int64_t FramesIn(int64_t duration) const;
  int64_t DurationOf(int64_t frames) const;
  uint32_t Limited(int64_t silentFrames) const;

  const int64_t framesPerSecond_;
  const int64_t quietMargin_;
  const int64_t marginFrames_;
  const uint32_t mostSilentFrames_;
  bool started_ = false;
  // The time right after the last packet, and the silence filled since: the
  // stream has got to anchor_ + DurationOf(silentFramesSince_). Counting the
  // silence in frames keeps a long quiet free of rounding drift.
  int64_t anchor_ = 0;
  int64_t silentFramesSince_ = 0;
  // What filled silence may still cover of the packets after it.
  int64_t coverableFrames_;
};
