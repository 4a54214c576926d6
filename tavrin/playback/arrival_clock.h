// How a sender's stream arrives against this machine's clock: the rate the
// sender's clock sends at, and how late each arrival is.
//
// Each arrival of sound is a point (its time, the stream's count of frames
// up to its end). On a perfect link the points lie on a line whose slope is
// the sender's frame rate; the link only ever makes them later. So the clock
// follows the earliest points: the earliest of each half second, fitted by a
// line over the last ten seconds, gives the rate (the feed-forward part of
// the rate control). An arrival's lateness is how far its first frame lies
// behind the earliest of the last ten seconds, carried forward at that rate,
// less the packet it came in (a sender sends a packet's frames at once, as
// the last is due). Counted to its end, an arrival is a point however the
// network split its packet; counted from its first frame, it tells how long
// the stream went without.
//
// Only arrivals of sound count. orlune holds its silence back (it sends
// nothing for the first 200 ms of a pause, then zeros late), and silence
// that comes late is heard by no one.
#pragma once

#include <cstddef>
#include <deque>

class ArrivalClock {
 public:
  // Sound arrived at `at` (s, this machine's clock): the stream's frames
  // from `first` to `end`. Returns how late it is, in seconds: 0 or more.
  double Arrived(double at, double first, double end);
  // How late the frames before `end` are, arriving at `at`, against what
  // the clock has learnt: 0 or more.
  double LatenessOf(double at, double end) const;
  // The stream's count begins again (a new connection): what the clock
  // learnt of the sender's rate stays, the earliest points go.
  void Restart();

  // The sender's clock against this machine's, as a fraction: +0.001 sends
  // 1,000 ppm fast. 0 until it has been measured.
  double senderOffset() const { return senderOffset_; }

 private:
  // The earliest arrival of a block: its time, and the offset of its
  // frame's time against it (the arrival's time less the frame's place at
  // the nominal rate).
  struct Earliest {
    double at;
    double offset;
  };

  double Offset(double at, double frame) const;
  // The offset the earliest arrivals would have at `at`, at the rate measured.
  double EarliestOffsetAt(double at) const;
  void CloseBlock();
  void FitRate();

  std::deque<Earliest> blocks_;  // the last ten seconds', oldest first
  bool blockOpen_ = false;
  Earliest block_{};
  double blockStart_ = 0;
  double senderOffset_ = 0;
};
