// A player's output clock against this machine's, from how fast the output
// plays a stream: the frames it has played against when it said so. The
// sound server's stream tells it in clean readings; a browser in reports
// that come late by a varying few milliseconds (its audio renders several
// blocks at once, and the report crosses threads and a socket). So each
// tenth of a second keeps its least delayed reading, and the clock is the
// slope of a line through those of the last ten seconds, once they span
// five.
#pragma once

#include <deque>

class OutputClock {
 public:
  // The output had played `frames` frames of the stream at `atSeconds`
  // (this machine's clock). A position that goes back starts it again.
  void Note(double atSeconds, double frames);
  void Restart();
  // +0.001 plays 1,000 ppm fast; 0 until measured.
  double offset() const { return offset_; }

 private:
  struct Reading {
    long bucket;
    double at;
    double frames;
  };
  void Measure();

  std::deque<Reading> readings_;  // one for each tenth of a second
  double offset_ = 0;
};
