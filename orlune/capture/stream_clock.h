// The stream's place in time, kept by the capture thread so that the stream
// carries its rate of frames for every second that passes, also while the
// engine hands out nothing at all (Windows' loopback engine does so while
// nothing plays on the device). Only the capture thread uses it.
//
// Two rules keep it honest:
// - Quiet is when no packet has been delivered for longer than the engine's
//   buffer holds: until then, audio may still come, and the engine would
//   have kept it. Only then is silence filled in. An engine that has
//   delivered nothing since capture started is given longer, as a new
//   recorder's first audio can come late; past that it is quiet from the
//   start, and the stream's time is the capture's from its first moment:
//   the silence since then is filled in a little faster than the time
//   passes, so that a receiver on a slow link takes it without falling
//   behind.
// - Delivered audio is never dropped or covered. A packet follows on from
//   the one before it, counted in frames; its time stamp moves it only after
//   filled silence or a loss the engine reports, and only forwards, to a
//   time that could be true.
//
// Times are on the performance counter in 100 ns units, as the engine stamps
// its packets.
#pragma once

#include <cstdint>
#include <optional>

// Core Audio's unit of time, in buffer durations and packet stamps alike.
constexpr int64_t kHundredNsPerSecond = 10000000;
constexpr int64_t kHundredNsPerMs = kHundredNsPerSecond / 1000;

class StreamClock {
 public:
  struct Margins {
    // How long the engine may deliver nothing before silence is filled in
    // (the engine's buffer).
    int64_t quiet;
    // The same before its first packet.
    int64_t firstDelivery;
    // How far past the pass's time a packet's stamp may lie (a period).
    int64_t stampSlack;
  };

  // `captureStart`: when capture started. `mostSilentFrames`: the most
  // silence written at once; more would only overwrite itself in the ring.
  StreamClock(int64_t captureStart, uint32_t framesPerSecond, const Margins& margins,
              uint32_t mostSilentFrames);

  // A packet of `frames` frames taken in the pass at `now`, whose first
  // frame was recorded at `stamp` if the engine knows; `afterLoss` when the
  // engine lost audio before it. Returns the zero frames that go before it:
  // the gap up to its stamp, where the stamp may move it. Until the stream's
  // time has started (with a plausibly stamped packet, or with a quiet
  // start), nothing is placed.
  uint32_t Place(int64_t now, uint32_t frames, std::optional<int64_t> stamp, bool afterLoss);

  // The zero frames to write in a pass at `now`: once nothing has been
  // delivered for longer than the margin, the stream's time up to `now` less
  // the margin. A stream that ran ahead of the time (audio that came later
  // than filled silence expected) gets nothing until the time catches up.
  // An engine that has delivered nothing at all since capture started, for
  // longer than the first delivery's margin, gets the silence from that
  // start, at most a twentieth of a second of it in each pass until it has
  // caught up.
  uint32_t SilenceDue(int64_t now);

 private:
  void StartAt(int64_t time);
  bool PlausibleStart(int64_t now, uint32_t frames, int64_t stamp) const;
  int64_t Reached() const;
  int64_t FramesIn(int64_t duration) const;
  int64_t DurationOf(int64_t frames) const;
  uint32_t Limited(int64_t silentFrames) const;

  const int64_t framesPerSecond_;
  const Margins margins_;
  const uint32_t mostSilentFrames_;
  bool started_ = false;
  // Packets came before the stream's time started, none of them plausibly
  // stamped: the time then starts only with a packet that is.
  bool deliveredUntimed_ = false;
  // Filling in a quiet start, a step a pass.
  bool catchingUp_ = false;
  // The stream has got to origin_ + DurationOf(framesSinceOrigin_): counting
  // in frames keeps hours of packets and of silence free of rounding drift.
  int64_t origin_ = 0;
  int64_t framesSinceOrigin_ = 0;
  int64_t lastDelivery_;  // capture's start, until a packet comes
  bool filledSinceDelivery_ = false;
};
