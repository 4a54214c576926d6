#include "playback_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "socket_address.h"

extern char** environ;

namespace {

constexpr double kRate = 44100;
constexpr uint64_t kPacketFrames = 441;
constexpr double kOrlunePauseHoldSeconds = 0.2;
// The ramp's step from frame to frame, as the resampler keeps it: its
// noise is some 100 dB under the ramp.
constexpr double kRampStepTolerance = 2e-5;

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The wake-up time is absolute, so a retry after a signal doesn't lengthen the wait. A time
// already past returns at once, which lets packets that are late catch up.
void SleepUntil(double when) {
  const double seconds = std::floor(when);
  const timespec at = {static_cast<time_t>(seconds), static_cast<long>((when - seconds) * 1e9)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// A TCP socket of `family` in the network namespace `netns` (the
// process's own when empty): made on a thread that enters it, since a
// thread's namespace is its own and a socket stays in the one it was made in.
int SocketIn(const std::string& netns, int family) {
  if (netns.empty()) return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int made = -1;
  std::thread([&] {
    const int space = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (space >= 0 && setns(space, CLONE_NEWNET) == 0) {
      made = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (space >= 0) close(space);
  }).join();
  return made;
}

}  // namespace

double MarkedTone(double frame) { return kToneAmplitude * std::sin(2 * M_PI * 1000 * frame / kRate); }

double MarkerOf(double frame) {
  // Frame 524288, half a period in, gives 0.25. The ramp starts again after 1048576 frames, about
  // 23.8 s.
  return 0.5 * std::fmod(frame, kMarkerPeriod) / kMarkerPeriod;
}

namespace {

constexpr double kClickFrames = 88;  // 2 ms
constexpr double kClickLevels[] = {0.2, 0.3, 0.45, 0.65};

double ClickLevel(uint64_t click) { return kClickLevels[click % 4]; }

// Which of the four levels a click's peak is nearest, on a scale of decibels.
uint64_t ClickClass(double peak) {
  uint64_t nearest = 0;
  for (uint64_t level = 1; level < 4; ++level) {
    if (std::fabs(std::log(peak / kClickLevels[level])) <
        std::fabs(std::log(peak / kClickLevels[nearest]))) {
      nearest = level;
    }
  }
  return nearest;
}

}  // namespace

double ClickOf(double frame) {
  const double at = std::fmod(frame, static_cast<double>(kClickPeriod));
  if (at >= kClickFrames) return 0;
  const auto click = static_cast<uint64_t>(frame / static_cast<double>(kClickPeriod));
  const double window = 0.5 - 0.5 * std::cos(2 * M_PI * at / kClickFrames);
  return ClickLevel(click) * window * std::sin(2 * M_PI * 3000 * at / kRate);
}

MarkerSender::MarkerSender(int port, Plan plan) : plan_(plan), rate_(kRate * (1 + plan.ppm * 1e-6)) {
  sockaddr_storage address;
  const socklen_t length = SocketAddress(plan_.to, port, &address);
  socket_ = SocketIn(plan_.netns, address.ss_family);
  // A congestion control the kernel does not allow would leave the default's
  // behaviour under the name asked for: the send fails instead.
  const bool controlled =
      plan_.congestion.empty() ||
      setsockopt(socket_, IPPROTO_TCP, TCP_CONGESTION, plan_.congestion.data(),
                 static_cast<socklen_t>(plan_.congestion.size())) == 0;
  // Each packet goes at once, as orlune's do: without this, Nagle's
  // algorithm holds a send until the receiver's delayed acknowledgement.
  const int noDelay = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  sockaddr_storage source;
  const bool bound = plan_.from.empty() ||
                     bind(socket_, reinterpret_cast<sockaddr*>(&source),
                          SocketAddress(plan_.from, 0, &source)) == 0;
  if (socket_ < 0 || !controlled || !bound ||
      connect(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    failed_ = true;
    return;
  }
  start_ = Now() + 0.05;
  const auto packets = static_cast<size_t>(plan_.seconds * rate_ / kPacketFrames);
  sentAt_.assign(packets, 0);
  thread_ = std::thread([this] { Run(); });
}

MarkerSender::~MarkerSender() {
  Finish();
  if (socket_ >= 0) close(socket_);
}

bool MarkerSender::Finish() {
  if (thread_.joinable()) thread_.join();
  return !failed_;
}

bool MarkerSender::InPause(double frame) const {
  if (plan_.pauseAt < 0) return false;
  // Both ends are rounded to whole packets. `pauseAt` 1.234 s starts at packet 123, frame 54243,
  // and 300 ms spans 30 packets, so the first frame with sound again is 67473.
  const double first = std::round(plan_.pauseAt * 100) * kPacketFrames;  // on a packet: a zero of the tone
  const double last = first + std::round(plan_.pauseMs / 10.0) * kPacketFrames;
  return frame >= first && frame < last;
}

// When a packet goes: as its last frame is due, later in a stall or as
// orlune sends a pause.
double MarkerSender::PlannedSending(uint64_t firstFrame, uint64_t frames) const {
  const uint64_t last = firstFrame + frames;
  double when = DueAt(last);
  if (InPause(static_cast<double>(firstFrame))) {
    uint64_t end = last;
    while (InPause(static_cast<double>(end))) end += kPacketFrames;
    // A paused packet goes 200 ms late, but no later than the end of the pause. In a pause from
    // 1.0 to 1.5 s the packet due at 1.01 goes at 1.21, while the one due at 1.40 goes at 1.50,
    // together with the others still held.
    when = std::min(when + kOrlunePauseHoldSeconds, DueAt(end));
  }
  const double stallStart = start_ + plan_.stallAt;
  const double stallEnd = stallStart + plan_.stallMs / 1000.0;
  // Checked after the pause has shifted the time, so a held packet can be caught by the stall too.
  // Everything planned inside the stall gets the same time and leaves in one burst.
  if (plan_.stallAt >= 0 && when >= stallStart && when < stallEnd) when = stallEnd;
  return when;
}

void MarkerSender::Run() {
  std::vector<float> packet(2 * kPacketFrames);
  for (size_t index = 0; index < sentAt_.size(); ++index) {
    const uint64_t first = index * kPacketFrames;
    for (uint64_t i = 0; i < kPacketFrames; ++i) {
      const double frame = static_cast<double>(first + i);
      const bool silent = InPause(frame);
      packet[2 * i] = silent ? 0.0f : static_cast<float>(MarkedTone(frame));
      const double marker = plan_.clicks ? ClickOf(frame) : MarkerOf(frame);
      packet[2 * i + 1] = silent ? 0.0f : static_cast<float>(marker);
    }
    SleepUntil(PlannedSending(first, kPacketFrames));
    sentAt_[index] = Now();
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    for (size_t sent = 0; sent < packet.size() * sizeof(float);) {
      const ssize_t n = send(socket_, bytes + sent, packet.size() * sizeof(float) - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        failed_ = true;
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }
}

double MarkerSender::SentAt(double frame) const {
  // Frame 1000 belongs to packet 2, which covers frames 882 to 1322. Frames beyond the last packet
  // give 0.
  const auto index = static_cast<size_t>(std::max(0.0, frame) / kPacketFrames);
  return index < sentAt_.size() ? sentAt_[index] : 0;
}

MonitorRecorder::MonitorRecorder(const std::string& folder, const std::string& monitor) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const std::string server = "PULSE_SERVER=unix:" + folder + "/native";
  // env sets the server for this child alone and then replaces itself with parec, so `pid_` is the
  // recorder's own process and Stop's signal reaches it.
  const char* argv[] = {"/usr/bin/env", server.c_str(), "/usr/bin/parec", "-d", monitor.c_str(),
                        "--raw", "--format=float32le", "--rate=44100", "--channels=2",
                        "--latency-msec=5", nullptr};
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or the reader would never see the end of the
  // stream after parec exits.
  close(pipeFds[1]);
  fd_ = pipeFds[0];
  reader_ = std::thread([this] { Read(); });
}

MonitorRecorder::~MonitorRecorder() { Stop(); }

void MonitorRecorder::Stop() {
  if (pid_ > 0) {
    // The order matters: ending parec closes its end of the pipe, the reader then drains what is
    // left and returns, and only after the join is the descriptor closed. The fields reset here
    // make a second call, such as the destructor's, do nothing.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void MonitorRecorder::Read() {
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    const double when = Now();
    partial_.insert(partial_.end(), buffer, buffer + n);
    // A stereo frame is 8 bytes, and a read may end inside one. Of 1003 bytes, 1000 become 125
    // frames and the other 3 wait in `partial_` for the next read.
    const size_t whole = partial_.size() / 8 * 8;
    const size_t at = samples_.size();
    samples_.resize(at + whole / 4);
    memcpy(samples_.data() + at, partial_.data(), whole);
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(whole));
    arrivals_.emplace_back(static_cast<double>(samples_.size() / 2), when);
  }
}

double MonitorRecorder::FramesPerSecond() const {
  if (arrivals_.size() < 2) return 0;
  const double origin = arrivals_.front().second;
  double n = 0, t = 0, f = 0, tt = 0, tf = 0;
  for (const auto& [frames, when] : arrivals_) {
    const double x = when - origin;
    n += 1;
    t += x;
    f += frames;
    tt += x * x;
    tf += x * frames;
  }
  return (n * tf - t * f) / (n * tt - t * t);
}

// A frame played no later than the read that brought it arrived, less the
// frames after it in that read.
double MonitorRecorder::PlayedAt(size_t frame) const {
  // Finds the first read whose running total exceeds `frame`, which is the one that brought it.
  // With totals of 441 and 882, frame 500 came in the second read with 381 frames after it, so it
  // is placed about 8.6 ms before that arrival.
  const auto read = std::upper_bound(
      arrivals_.begin(), arrivals_.end(), static_cast<double>(frame),
      [](double wanted, const std::pair<double, double>& arrival) { return wanted < arrival.first; });
  if (read == arrivals_.end()) return arrivals_.empty() ? 0 : arrivals_.back().second;
  return read->second - (read->first - 1 - static_cast<double>(frame)) / kRate;
}

std::vector<PlayedMarker> PlayedMarkers(const MonitorRecorder& recorder,
                                        const MarkerSender& sender, size_t every) {
  std::vector<PlayedMarker> markers;
  const auto& samples = recorder.samples();
  for (size_t frame = 0; frame < recorder.frames(); frame += every) {
    const double marker = samples[2 * frame + 1];
    // Away from the ramp's ends, where the resampler rings at its jump, and
    // only where the ramp goes on to the next frame: as a sound ends, the
    // resampler's filter dies away over a few frames, which read as
    // earlier frames of the ramp.
    if (marker < 0.001 || marker > 0.499 || frame + 1 >= recorder.frames()) continue;
    const double step = samples[2 * frame + 3] - marker;
    if (std::fabs(step - 0.5 / kMarkerPeriod) > kRampStepTolerance) continue;
    const double played = recorder.PlayedAt(frame);
    const double expected = (played - sender.startedAt()) * sender.framesPerSecond();
    const double inRamp = marker / 0.5 * kMarkerPeriod;
    const double wraps = std::round((expected - inRamp) / kMarkerPeriod);
    const double sent = inRamp + wraps * kMarkerPeriod;
    if (sent < 0) continue;
    // The frames of a packet arrive together and play one after the other:
    // each is counted as its packet's middle frame, whose latency is the
    // mean of theirs.
    const double inPacket = std::fmod(sent, kPacketFrames) - (kPacketFrames - 1) / 2.0;
    markers.push_back({frame, played, sent, played - sender.SentAt(sent) - inPacket / kRate});
  }
  return markers;
}

std::vector<PlayedMarker> PlayedClicks(const MonitorRecorder& recorder, const MarkerSender& sender) {
  // A click begins where the right channel rises past this after 50 ms
  // under it; its peak, within the click, is its middle.
  constexpr double kOnset = 0.06;
  constexpr size_t kQuietFrames = 2205;
  std::vector<PlayedMarker> clicks;
  const auto& samples = recorder.samples();
  size_t quiet = 0;
  for (size_t frame = 0; frame < recorder.frames(); ++frame) {
    if (std::fabs(samples[2 * frame + 1]) < kOnset) {
      ++quiet;
      continue;
    }
    const bool onset = quiet >= kQuietFrames;
    quiet = 0;
    if (!onset) continue;
    size_t middle = frame;
    double peak = 0;
    const size_t clickEnd = std::min(recorder.frames(), frame + 2 * static_cast<size_t>(kClickFrames));
    for (size_t at = frame; at < clickEnd; ++at) {
      const double level = std::fabs(samples[2 * at + 1]);
      if (level > peak) {
        peak = level;
        middle = at;
      }
    }
    // The latest click of its class sent before it played.
    const double played = recorder.PlayedAt(middle);
    const double due = (played - sender.startedAt()) * sender.framesPerSecond();
    if (due < kClickFrames) continue;
    auto click = static_cast<uint64_t>((due - kClickFrames / 2) / static_cast<double>(kClickPeriod));
    while (click > 0 && click % 4 != ClickClass(peak)) --click;
    if (click % 4 != ClickClass(peak)) continue;
    const double sent = static_cast<double>(click * kClickPeriod) + kClickFrames / 2;
    clicks.push_back({middle, played, sent, played - sender.SentAt(sent)});
    frame += 2 * static_cast<size_t>(kClickFrames);
  }
  return clicks;
}

std::vector<std::pair<size_t, size_t>> ToneGaps(const MonitorRecorder& recorder, size_t from,
                                                double leastMs) {
  // The tone's peak over each millisecond, about a period of it.
  constexpr size_t kBlock = 44;
  const auto& samples = recorder.samples();
  std::vector<std::pair<size_t, size_t>> gaps;
  size_t start = from;
  bool inGap = false;
  for (size_t block = from; block + kBlock <= recorder.frames(); block += kBlock) {
    double peak = 0;
    for (size_t at = block; at < block + kBlock; ++at) {
      peak = std::max(peak, std::fabs(static_cast<double>(samples[2 * at])));
    }
    const bool low = peak < kToneAmplitude / 3;
    if (low && !inGap) start = block;
    if (!low && inGap && block - start >= leastMs * kRate / 1000) gaps.emplace_back(start, block);
    inGap = low;
  }
  return gaps;
}

std::vector<std::pair<size_t, size_t>> ToneGapsBetween(const MonitorRecorder& recorder,
                                                       const std::vector<PlayedMarker>& clicks,
                                                       double leastMs) {
  std::vector<std::pair<size_t, size_t>> gaps;
  if (clicks.empty()) return gaps;
  for (const auto& gap : ToneGaps(recorder, clicks.front().recordedFrame, leastMs)) {
    if (gap.second > clicks.back().recordedFrame) break;
    gaps.push_back(gap);
  }
  return gaps;
}

double LatencyOver(const std::vector<PlayedMarker>& markers, const MarkerSender& sender,
                   double from, double to) {
  // Returned as it is when no marker played in the window, which includes `from` and excludes
  // `to`.
  double lowest = -1;
  for (const auto& marker : markers) {
    const double at = marker.playedAt - sender.startedAt();
    if (at < from || at >= to) continue;
    if (lowest < 0 || marker.latency < lowest) lowest = marker.latency;
  }
  return lowest;
}

double MedianLatencyOver(const std::vector<PlayedMarker>& markers, const MarkerSender& sender,
                         double from, double to) {
  std::vector<double> latencies;
  for (const auto& marker : markers) {
    const double at = marker.playedAt - sender.startedAt();
    if (at >= from && at < to) latencies.push_back(marker.latency);
  }
  if (latencies.empty()) return -1;
  std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
  return latencies[latencies.size() / 2];
}

double SkippedSeconds(const std::vector<PlayedMarker>& markers) {
  // A marker is read to within a few frames (the resampler's filter blurs
  // the ramp, a lost packet's retransmission shifts a read): a jump counts
  // from 5 ms, more than a reading is ever off and less than tavrin ever
  // drops at once.
  constexpr double kLeastJumpFrames = 220;
  double skipped = 0;
  for (size_t i = 1; i < markers.size(); ++i) {
    const double recorded =
        static_cast<double>(markers[i].recordedFrame - markers[i - 1].recordedFrame);
    const double ahead = markers[i].sentFrame - markers[i - 1].sentFrame - recorded;
    if (ahead > kLeastJumpFrames + recorded * 0.002) skipped += ahead / kRate;
  }
  return skipped;
}

std::vector<std::pair<size_t, size_t>> PlaybackGaps(const MonitorRecorder& recorder,
                                                    const std::vector<PlayedMarker>& markers,
                                                    const MarkerSender& sender) {
  std::vector<std::pair<size_t, size_t>> gaps;
  if (markers.empty()) return gaps;
  const auto& samples = recorder.samples();
  const size_t leastRun = static_cast<size_t>(kRate * 0.002);
  size_t marker = 0;
  for (size_t frame = markers.front().recordedFrame; frame < markers.back().recordedFrame;) {
    size_t end = frame;
    // Both channels must be zero: the tone alone crosses zero regularly while the marker beside it
    // doesn't.
    while (end < markers.back().recordedFrame && samples[2 * end] == 0 && samples[2 * end + 1] == 0) {
      ++end;
    }
    if (end - frame >= leastRun) {
      while (marker + 1 < markers.size() && markers[marker + 1].recordedFrame < frame) ++marker;
      // Where in the sender's stream the silence fell: after the marker
      // before it.
      const double sent = markers[marker].sentFrame + static_cast<double>(frame - markers[marker].recordedFrame);
      // Looking one packet ahead as well keeps a silence placed slightly before the planned pause
      // from counting as a gap.
      if (!sender.InPause(sent) && !sender.InPause(sent + kPacketFrames)) gaps.emplace_back(frame, end);
    }
    frame = end > frame ? end : frame + 1;
  }
  return gaps;
}
