// Live playback, tavrin --play against nc -l | pacat at the same latency, each
// into a private sound server of its own and measured at its sink's monitor
// on this machine's one clock. Prints figures; asserts nothing.
//
//   orlune_playback_bench drift PPM SECONDS
//       a sender whose clock is PPM off: the latency at the start and the end
//   orlune_playback_bench cpu SECONDS
//       CPU per minute of audio of each receiver (its threads' run time)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "playback_probe.h"
#include "process_usage.h"
#include "sound_server.h"

namespace {

constexpr int kLatencyMs = 30;
const char* const kReceivers[] = {"tavrin --play", "nc -l | pacat"};

std::vector<std::string> On(const std::string& folder, std::vector<std::string> command) {
  std::vector<std::string> env = {"/usr/bin/env", "PULSE_SERVER=unix:" + folder + "/native",
                                  "HOME=" + folder, "XDG_RUNTIME_DIR=" + folder};
  env.insert(env.end(), command.begin(), command.end());
  return env;
}

std::string Pacat(int latencyMs) {
  return "pacat --raw --format=float32le --rate=44100 --channels=2 --latency-msec=" +
         std::to_string(latencyMs);
}

// A listening machine: its sound server, kept running, and a receiver.
struct Listening {
  explicit Listening(bool tavrin) : port(FreePort()) {
    server.Start();
    keeper = std::make_unique<ChildProcess>(
        On(server.folder(), {"/bin/sh", "-c", Pacat(20) + " /dev/zero"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the null sink's first wait
    const std::string portText = std::to_string(port);
    receiver = std::make_unique<ChildProcess>(
        tavrin ? On(server.folder(), {TAVRIN_PATH, "--bind", "::1", "--port", portText, "--play",
                                      "--latency", std::to_string(kLatencyMs)})
               : On(server.folder(), {"/bin/sh", "-c", "nc -l ::1 " + portText + " | " +
                                                           Pacat(kLatencyMs)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // The receiver's processes: tavrin, or the pipeline's nc and pacat.
  std::vector<pid_t> Processes() const {
    const pid_t pid = receiver->pid();
    if (ChildNamed(pid, "nc") < 0) return {pid};
    return {ChildNamed(pid, "nc"), ChildNamed(pid, "pacat")};
  }

  int64_t RunTimeNs() const {
    int64_t total = 0;
    for (const pid_t pid : Processes()) total += ThreadRunTimeNs(pid);
    return total;
  }

  SoundServer server;
  std::unique_ptr<ChildProcess> keeper;
  const int port;
  std::unique_ptr<ChildProcess> receiver;
};

std::string Ms(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  return text;
}

// Both receivers at once, each from a marked sender of its own.
void Drift(double ppm, double seconds, bool cpu) {
  std::vector<std::unique_ptr<Listening>> listening;
  for (const bool tavrin : {true, false}) listening.push_back(std::make_unique<Listening>(tavrin));
  std::vector<std::unique_ptr<MonitorRecorder>> recorders;
  std::vector<std::unique_ptr<MarkerSender>> senders;
  MarkerSender::Plan plan;
  plan.seconds = seconds;
  plan.ppm = ppm;
  for (const auto& each : listening) {
    recorders.push_back(std::make_unique<MonitorRecorder>(each->server.folder()));
    senders.push_back(std::make_unique<MarkerSender>(each->port, plan));
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::vector<int64_t> before;
  for (const auto& each : listening) before.push_back(each->RunTimeNs());
  const auto measured = std::chrono::steady_clock::now();
  for (const auto& sender : senders) sender->Finish();
  const double window =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - measured).count();
  std::vector<int64_t> after;
  for (const auto& each : listening) after.push_back(each->RunTimeNs());
  for (const auto& recorder : recorders) recorder->Stop();

  for (size_t i = 0; i < listening.size(); ++i) {
    if (cpu) {
      printf("| %s | %.2f s |\n", kReceivers[i],
             static_cast<double>(after[i] - before[i]) / 1e9 * 60 / window);
      continue;
    }
    const auto markers = PlayedMarkers(*recorders[i], *senders[i]);
    const auto gaps = PlaybackGaps(*recorders[i], markers, *senders[i]);
    printf("| %s | %+.0f ppm | %s | %s | %zu |\n", kReceivers[i], ppm,
           Ms(LatencyOver(markers, *senders[i], 2, 4)).c_str(),
           Ms(LatencyOver(markers, *senders[i], seconds - 3, seconds - 1)).c_str(), gaps.size());
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "drift" && argc > 3) {
    Drift(atof(argv[2]), atof(argv[3]), false);
  } else if (mode == "cpu" && argc > 2) {
    Drift(0, atof(argv[2]), true);
  } else {
    fprintf(stderr, "usage: orlune_playback_bench drift PPM SECONDS | cpu SECONDS\n");
    return 2;
  }
  return 0;
}
