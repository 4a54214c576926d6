// Live playback measured on this machine's one clock: a sender whose frames
// each carry a marker, sent by a clock of its own (off by some ppm), and a
// recorder of a sink's monitor that knows when each frame it recorded played.
// A marked frame's latency is the time from its sending to its playing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Frame k of the marked stream: the left channel a 1 kHz tone at a quarter of
// full scale (a whole number of periods in each 10 ms packet), the right one
// k's place in a ramp of kMarkerPeriod frames, at most half of full scale.
constexpr uint32_t kMarkerPeriod = 1u << 20;

constexpr double kToneAmplitude = 0.25;

double MarkedTone(double frame);
double MarkerOf(double frame);

// For a lossy codec, which takes the ramp for the silence under it: the
// right channel silent but for a click every kClickPeriod frames, 2 ms of
// 3 kHz, each click k at one of four levels by k mod 4, so that a click
// tells which one it is among those 400 ms around it.
constexpr uint64_t kClickPeriod = 4410;
double ClickOf(double frame);

class MarkerSender {
 public:
  struct Plan {
    double seconds = 10;
    double ppm = 0;  // the sender's clock against this machine's
    // A stalled link: nothing from `stallAt` s for `stallMs`, then all that
    // was due at once.
    double stallAt = -1;
    int stallMs = 0;
    // A pause of the sound, as orlune streams it: silence from `pauseAt` s
    // for `pauseMs`, of which nothing is sent for its first 200 ms, then
    // zeros at the rate, 200 ms late, and the rest at once as sound returns.
    double pauseAt = -1;
    int pauseMs = 0;
    // Where tavrin listens, and the sender's own address ("" for the
    // system's choice): loopback addresses, IPv6 or IPv4.
    std::string to = "::1";
    std::string from;
    // The network namespace it sends from ("" for the test's own), and its
    // TCP congestion control ("" for the namespace's default).
    std::string netns;
    std::string congestion;
    bool clicks = false;  // ClickOf on the right channel, not the ramp
  };

  // Connects to `port` on ::1 and sends on a thread of its own.
  MarkerSender(int port, Plan plan);
  ~MarkerSender();
  // Until everything is sent; false if the connection failed.
  bool Finish();

  // When frame `frame` was sent (CLOCK_MONOTONIC, s): its packet's sending.
  double SentAt(double frame) const;
  double startedAt() const { return start_; }
  double framesPerSecond() const { return rate_; }
  // Whether the frame is silence by the plan.
  bool InPause(double frame) const;

 private:
  void Run();
  double DueAt(uint64_t frame) const { return start_ + static_cast<double>(frame) / rate_; }
  double PlannedSending(uint64_t firstFrame, uint64_t frames) const;

  const Plan plan_;
  const double rate_;
  int socket_ = -1;
  double start_ = 0;
  std::vector<double> sentAt_;  // each packet's, written before finished_
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

class MonitorRecorder {
 public:
  // Records a monitor (the default sink's unless named) of the sound
  // server in `folder`.
  explicit MonitorRecorder(const std::string& folder,
                           const std::string& monitor = "@DEFAULT_MONITOR@");
  ~MonitorRecorder();
  // Ends the recording; then the samples and their times are there.
  void Stop();

  const std::vector<float>& samples() const { return samples_; }
  size_t frames() const { return samples_.size() / 2; }
  // The sink's frame rate as recorded (its clock against this machine's),
  // by a line through every read's arrival.
  double FramesPerSecond() const;
  // When recorded frame `frame` played (CLOCK_MONOTONIC, s), at the latest:
  // a read of the monitor arrives a little after its frames played.
  double PlayedAt(size_t frame) const;

 private:
  void Read();

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::vector<float> samples_;
  std::vector<uint8_t> partial_;
  std::vector<std::pair<double, double>> arrivals_;  // (frames so far, when)
};

// One marked frame as it played.
struct PlayedMarker {
  size_t recordedFrame;
  double playedAt;
  double sentFrame;  // which frame of the sender's it is, fractional
  double latency;    // seconds from its packet's sending to its playing, as its middle frame
};

// Every `every`-th recorded frame that carries a marker, placed in the
// sender's stream and timed.
std::vector<PlayedMarker> PlayedMarkers(const MonitorRecorder& recorder,
                                        const MarkerSender& sender, size_t every = 441);

// Every click of a clicking sender's that played, timed as its middle frame.
std::vector<PlayedMarker> PlayedClicks(const MonitorRecorder& recorder, const MarkerSender& sender);

// The runs of the tone's left channel from `from` on, at least `leastMs`
// long, where it fell under a third of its level: silence, or a codec's
// concealment dying away. As (first frame, end frame).
std::vector<std::pair<size_t, size_t>> ToneGaps(const MonitorRecorder& recorder, size_t from,
                                                double leastMs);

// The same between the first and the last of `clicks` (PlayedClicks'),
// none if there are none.
std::vector<std::pair<size_t, size_t>> ToneGapsBetween(const MonitorRecorder& recorder,
                                                       const std::vector<PlayedMarker>& clicks,
                                                       double leastMs);

// The latency of the markers that played from `from` to `to` s after the
// sender started: the lowest, which is the truest, since each was read a
// little after it played.
double LatencyOver(const std::vector<PlayedMarker>& markers, const MarkerSender& sender,
                     double from, double to);

// Their median latency: what a span holds, which one marker read early or
// late does not move.
double MedianLatencyOver(const std::vector<PlayedMarker>& markers, const MarkerSender& sender,
                         double from, double to);

// The sender's audio skipped between the first and the last marker
// (dropped, never played), in seconds: where the stream jumps ahead between
// two markers by 5 ms or more past the frames recorded between them.
double SkippedSeconds(const std::vector<PlayedMarker>& markers);

// The gaps in the recording (runs of at least 2 ms of exact zeros) between
// the first and the last marker, outside the sender's planned pause.
std::vector<std::pair<size_t, size_t>> PlaybackGaps(const MonitorRecorder& recorder,
                                                    const std::vector<PlayedMarker>& markers,
                                                    const MarkerSender& sender);
