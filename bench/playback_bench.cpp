// Live playback, tavrin --play against nc -l | pacat, each receiver into a
// private sound server of its own and measured at its sink's monitor on this
// machine's one clock, each fed by a marked sender of its own at once.
// Prints figures; asserts nothing.
//
//   orlune_playback_bench drift PPM SECONDS
//       a sender whose clock is PPM off, at 30 ms: the latency at the start
//       and the end, and the median of each of the first seconds
//   orlune_playback_bench cpu SECONDS
//       CPU per minute of audio of each receiver at 30 ms (its threads' run
//       time)
//   orlune_playback_bench link SECONDS [NAME=TAVRIN ...]
//       over a link between two network namespaces (as root): clean, 20 +-
//       10 ms of jitter, 1% and 3% loss, a 2 s outage; tavrin at its default
//       (auto), at 30 and at 100 ms, the pipeline at 30 and at 100 ms, each
//       earlier tavrin named (at 30 ms, its old default), and tavrin --web
//       beside its sender, played in Chromium across the link: the
//       latency's p50 and p90, at the start and the end, the gaps (the
//       browser's 20 ms or more), and CPU
//   orlune_playback_bench browser SECONDS COUNT[,COUNT...] [NAME=TAVRIN ...]
//       tavrin --web played in Debian's Chromium, headless, beside tavrin
//       --play and the pipeline at 30 ms: the latency and the gaps (the
//       browser's timed by clicks, its gaps 20 ms or more); then
//       tavrin --web's CPU per minute of audio with no browser, one, and
//       each COUNT, each into a sound server of its own, and per browser; each
//       earlier tavrin named beside this one
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "headless_browser.h"
#include "impaired_link.h"
#include "loopback_listener.h"
#include "playback_probe.h"
#include "process_usage.h"
#include "sound_server.h"

namespace {

// A receiver: its name in the tables, and its command after the address and
// port it listens on, or a pipeline's latency.
struct Receiver {
  std::string name;
  std::string tavrin;  // the program, or "" for the pipeline
  std::vector<std::string> options;
  int pipelineMs = 0;
  bool web = false;  // --web instead of --play,
  int browsers = 0;  // with this many browsers listening
};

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

// A listening machine: its sound server, kept running, and a receiver,
// listening on `address` in the network namespace `netns` ("" for ours).
// tavrin --web hears its sender on its own machine's loopback and serves
// the page on `address`, to browsers in `browserNetns`: across the link
// from it, as a phone on the LAN.
struct Listening {
  Listening(const Receiver& receiving, const std::string& netns, const std::string& address,
            const std::string& browserNetns)
      : port(UnusedLoopbackPort()) {
    server.Start();
    keeper = std::make_unique<ChildProcess>(
        On(server.folder(), {"/bin/sh", "-c", Pacat(20) + " /dev/zero"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the null sink's first wait
    const std::string portText = std::to_string(port);
    std::vector<std::string> command;
    if (!netns.empty()) command = {"ip", "netns", "exec", netns};
    if (receiving.tavrin.empty()) {
      command.insert(command.end(), {"/bin/sh", "-c", "nc -l " + address + " " + portText +
                                                          " | " + Pacat(receiving.pipelineMs)});
    } else {
      if (receiving.web) {
        const std::string page = address.find(':') == std::string::npos ? address : "[" + address + "]";
        command.insert(command.end(), {receiving.tavrin, "--bind", "::1", "--port", portText,
                                       "--web", page + ":0"});
      } else {
        command.insert(command.end(), {receiving.tavrin, "--bind", address, "--port", portText});
        command.push_back("--play");
      }
      command.insert(command.end(), receiving.options.begin(), receiving.options.end());
    }
    receiver = std::make_unique<ChildProcess>(On(server.folder(), command));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    OpenBrowsers(receiving.browsers, browserNetns);
  }

  // The first browser plays into this machine's server, the others each
  // into one of their own.
  void OpenBrowsers(int count, const std::string& browserNetns) {
    if (count == 0) return;
    receiver->WaitForOut("?key=", 5000);
    const std::string& out = receiver->output().out;
    const size_t at = out.find("http://");
    const std::string url = out.substr(at, out.find('\n', at) - at);
    for (int i = 0; i < count; ++i) {
      if (i > 0) {
        others.push_back(std::make_unique<SoundServer>());
        others.back()->Start();
      }
      browsers.push_back(std::make_unique<HeadlessBrowser>(
          url, i == 0 ? server.folder() : others.back()->folder(),
          HeadlessBrowser::Engine::kChromium, browserNetns));
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));  // each page loaded and playing
  }

  // The receiver's processes: tavrin, or the pipeline's nc and pacat.
  std::vector<pid_t> Processes() const {
    const pid_t pid = receiver->pid();
    if (ChildNamed(pid, "nc") < 0) return {pid};
    return {ChildNamed(pid, "nc"), ChildNamed(pid, "pacat")};
  }

  // What the receiver's threads have run, as of the last sample: those
  // that end while it plays (a browser's peer's) keep what they ran.
  void SampleRunTime() {
    for (const pid_t pid : Processes()) runTimes.Sample(pid);
  }
  int64_t RunTimeNs() const { return runTimes.TotalNs(); }

  SoundServer server;
  std::unique_ptr<ChildProcess> keeper;
  const int port;
  std::unique_ptr<ChildProcess> receiver;
  std::vector<std::unique_ptr<SoundServer>> others;
  std::vector<std::unique_ptr<HeadlessBrowser>> browsers;
  ThreadRunTimes runTimes;
};

std::string Ms(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  return text;
}

// What one receiver played of its sender's plan.
struct Played {
  std::vector<PlayedMarker> markers;
  std::vector<std::pair<size_t, size_t>> gaps;
  std::vector<double> gapsAt;  // s after the sender started, each gap's
  double gapSeconds = 0;
  double cpuPerMinute = 0;
};

// What played of a sender's: its markers and the gaps between them (2 ms
// or more of zeros); or, for a clicking sender (what a browser plays: Opus
// carries no ramp, and its concealment plays no zeros), its clicks and the
// runs of 20 ms or more where its tone fell away between them.
void Hear(const MonitorRecorder& recorder, const MarkerSender& sender, bool clicks,
          Played& played) {
  if (!clicks) {
    played.markers = PlayedMarkers(recorder, sender);
    played.gaps = PlaybackGaps(recorder, played.markers, sender);
    return;
  }
  played.markers = PlayedClicks(recorder, sender);
  played.gaps = ToneGapsBetween(recorder, played.markers, 20);
}

// Every receiver at once, each from a marked sender of its own by `plan`;
// `during` runs on the side while they play (a change of the link, say).
std::vector<Played> PlayAll(const std::vector<Receiver>& receivers, MarkerSender::Plan plan,
                            const std::string& netns = "", const std::string& address = "::1",
                            const std::function<void()>& during = {}) {
  std::vector<std::unique_ptr<Listening>> listening;
  for (const auto& receiver : receivers) {
    listening.push_back(std::make_unique<Listening>(receiver, netns, address, plan.netns));
  }
  std::vector<std::unique_ptr<MonitorRecorder>> recorders;
  std::vector<std::unique_ptr<MarkerSender>> senders;
  plan.to = address;
  for (size_t i = 0; i < listening.size(); ++i) {
    recorders.push_back(std::make_unique<MonitorRecorder>(listening[i]->server.folder()));
    MarkerSender::Plan own = plan;
    if (receivers[i].web) {  // tavrin's neighbour, clicking for the browser
      own.netns = netns;
      own.to = "::1";
      own.clicks = true;
    }
    senders.push_back(std::make_unique<MarkerSender>(listening[i]->port, own));
  }
  std::thread side(during ? during : [] {});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<int64_t> before;
  for (const auto& each : listening) {
    each->SampleRunTime();
    before.push_back(each->RunTimeNs());
  }
  const auto measured = std::chrono::steady_clock::now();
  std::atomic<bool> sent{false};
  std::thread sampler([&] {
    while (!sent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (const auto& each : listening) each->SampleRunTime();
    }
  });
  for (const auto& sender : senders) sender->Finish();
  sent = true;
  sampler.join();
  const double window =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - measured).count();
  std::vector<Played> played(listening.size());
  for (size_t i = 0; i < listening.size(); ++i) {
    listening[i]->SampleRunTime();
    played[i].cpuPerMinute =
        static_cast<double>(listening[i]->RunTimeNs() - before[i]) / 1e9 * 60 / window;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  side.join();
  for (size_t i = 0; i < listening.size(); ++i) {
    recorders[i]->Stop();
    Hear(*recorders[i], *senders[i], receivers[i].web, played[i]);
    for (const auto& [from, to] : played[i].gaps) {
      played[i].gapSeconds += (to - from) / 44100.0;
      played[i].gapsAt.push_back(recorders[i]->PlayedAt(from) - senders[i]->startedAt());
    }
  }
  // The sender's start, kept for the latency's times.
  for (size_t i = 0; i < listening.size(); ++i) {
    for (auto& marker : played[i].markers) marker.playedAt -= senders[i]->startedAt();
  }
  return played;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

// The markers' latency from `from` to `to` s after their sender started: a
// share of them, or the lowest (the truest, each read a little after it played).
double Latency(const std::vector<PlayedMarker>& markers, double from, double to, double share) {
  std::vector<double> latencies;
  for (const auto& marker : markers) {
    if (marker.playedAt >= from && marker.playedAt < to) latencies.push_back(marker.latency);
  }
  return Percentile(latencies, share);
}

const std::vector<Receiver> kAtThirty = {{"tavrin --play", TAVRIN_PATH, {"--latency", "30"}},
                                         {"nc -l | pacat", "", {}, 30}};

void Drift(double ppm, double seconds) {
  MarkerSender::Plan plan;
  plan.seconds = seconds;
  plan.ppm = ppm;
  const auto played = PlayAll(kAtThirty, plan);
  for (size_t i = 0; i < played.size(); ++i) {
    printf("| %s | %+.0f ppm | %s | %s | %zu |\n", kAtThirty[i].name.c_str(), ppm,
           Ms(Latency(played[i].markers, 2, 4, 0)).c_str(),
           Ms(Latency(played[i].markers, seconds - 3, seconds - 1, 0)).c_str(),
           played[i].gaps.size());
  }
  // How the latency settles: the median of each of the first seconds.
  for (size_t i = 0; i < played.size(); ++i) {
    printf("%s, each second's median:", kAtThirty[i].name.c_str());
    for (int second = 0; second < std::min(12, static_cast<int>(seconds)); ++second) {
      printf(" %s", Ms(Latency(played[i].markers, second, second + 1, 0.5)).c_str());
    }
    printf("\n");
  }
}

void Cpu(double seconds) {
  MarkerSender::Plan plan;
  plan.seconds = seconds;
  const auto played = PlayAll(kAtThirty, plan);
  for (size_t i = 0; i < played.size(); ++i) {
    printf("| %s | %.2f s |\n", kAtThirty[i].name.c_str(), played[i].cpuPerMinute);
  }
}

// A build of tavrin, by its name in the tables: this one (""), or each
// "NAME=TAVRIN" given.
struct Build {
  std::string name;
  std::string tavrin;
};

std::vector<Build> ThisAnd(const std::vector<std::string>& earlier) {
  std::vector<Build> builds = {{"", TAVRIN_PATH}};
  for (const auto& named : earlier) {
    const size_t equals = named.find('=');
    builds.push_back({" " + named.substr(0, equals), named.substr(equals + 1)});
  }
  return builds;
}

// One impaired link: its name, and what is done to it from the start and
// while the receivers play.
struct LinkCase {
  const char* name;
  int delayMs, jitterMs;
  double lossPercent;
  double outageAt;  // s, or negative
};

void Links(double seconds, const std::vector<std::string>& earlier) {
  std::vector<Receiver> receivers = {
      {"tavrin --play (auto)", TAVRIN_PATH, {}},
      {"tavrin --latency 30", TAVRIN_PATH, {"--latency", "30"}},
      // Where pacat at 100 ms plays here, 45 ms behind: the two at the same latency.
      {"tavrin --latency 45", TAVRIN_PATH, {"--latency", "45"}},
      {"tavrin --latency 100", TAVRIN_PATH, {"--latency", "100"}},
      {"nc -l \\| pacat --latency-msec=30", "", {}, 30},
      {"nc -l \\| pacat --latency-msec=100", "", {}, 100},
      {"tavrin --web, in Chromium across the link", TAVRIN_PATH, {}, 0, true, 1}};
  const std::vector<Build> builds = ThisAnd(earlier);
  for (auto build = builds.begin() + 1; build != builds.end(); ++build) {
    receivers.push_back({"tavrin" + build->name + " --latency 30", build->tavrin, {"--latency", "30"}});
  }
  const LinkCase cases[] = {{"clean", 0, 0, 0, -1},
                            {"20 +- 10 ms jitter", 20, 10, 0, -1},
                            {"1% loss", 1, 0, 1, -1},
                            {"3% loss", 1, 0, 3, -1},
                            {"2 s outage", 1, 0, 0, seconds / 3}};
  printf("| link | receiver | latency p50 / p90 | at the start (2-6 s) | at the end (last 10 s) "
         "| gaps | CPU per minute |\n");
  printf("|---|---|---|---|---|---|---|\n");
  for (const auto& link : cases) {
    ImpairedLink impaired;
    if (!impaired.Up() || !impaired.Delay(link.delayMs, link.jitterMs) ||
        !impaired.Loss(link.lossPercent)) {
      fprintf(stderr, "the link could not be made (root, vde2 and nftables are needed)\n");
      return;
    }
    MarkerSender::Plan plan;
    plan.seconds = seconds;
    plan.netns = impaired.sender();
    plan.congestion = "reno";
    const double outageAt = link.outageAt;
    const auto during = [&impaired, outageAt] {
      if (outageAt < 0) return;
      std::this_thread::sleep_for(std::chrono::duration<double>(outageAt));
      impaired.Loss(100);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      impaired.Loss(0);
    };
    const auto played = PlayAll(receivers, plan, impaired.receiver(),
                                ImpairedLink::kReceiverAddress, during);
    for (size_t i = 0; i < played.size(); ++i) {
      const auto& markers = played[i].markers;
      printf("| %s | %s | %s / %s | %s | %s | %zu, %.0f ms | %.2f s |\n", link.name,
             receivers[i].name.c_str(), Ms(Latency(markers, 0, seconds, 0.5)).c_str(),
             Ms(Latency(markers, 0, seconds, 0.9)).c_str(),
             Ms(Latency(markers, 2, 6, 0.5)).c_str(),
             Ms(Latency(markers, seconds - 10, seconds, 0.5)).c_str(), played[i].gaps.size(),
             played[i].gapSeconds * 1000, played[i].cpuPerMinute);
    }
    fflush(stdout);
  }
}

// Each build's CPU with no browser, one and each of `counts`, the builds one after
// another at each count: for each browser, and for each past the first (the
// first also brings what any browser costs: the web thread woken for every
// packet, say).
void BrowserCosts(const std::vector<Build>& builds, const std::vector<int>& counts,
                  const MarkerSender::Plan& plan) {
  printf("\n| build | browsers | tavrin's CPU per minute of audio | per browser "
         "| each past the first |\n|---|---|---|---|---|\n");
  std::vector<double> alone(builds.size());
  std::vector<double> one(builds.size());
  std::vector<int> all = {0, 1};
  all.insert(all.end(), counts.begin(), counts.end());
  for (const int browsers : all) {
    for (size_t b = 0; b < builds.size(); ++b) {
      const auto cost =
          PlayAll({{"tavrin --web", builds[b].tavrin, {}, 0, true, browsers}}, plan);
      const double cpu = cost[0].cpuPerMinute;
      const char* name = b == 0 ? "this" : builds[b].name.c_str() + 1;
      if (browsers == 0) {
        alone[b] = cpu;
        printf("| %s | 0 | %.3f s | | |\n", name, cpu);
      } else if (browsers == 1) {
        one[b] = cpu;
        printf("| %s | 1 | %.3f s | %.3f s | |\n", name, cpu, cpu - alone[b]);
      } else {
        printf("| %s | %d | %.3f s | %.3f s | %.3f s |\n", name, browsers, cpu,
               (cpu - alone[b]) / browsers, (cpu - one[b]) / (browsers - 1));
      }
      fflush(stdout);
    }
  }
}

// "10,20" as {10, 20}.
std::vector<int> Counts(const std::string& text) {
  std::vector<int> counts;
  for (size_t at = 0; at < text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    counts.push_back(std::stoi(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return counts;
}

void Browsers(double seconds, const std::vector<int>& counts,
              const std::vector<std::string>& earlier) {
  const std::vector<Build> builds = ThisAnd(earlier);
  std::vector<Receiver> receivers;
  for (const auto& build : builds) {
    receivers.push_back({"tavrin" + build.name + " --web, in Chromium", build.tavrin, {}, 0, true, 1});
  }
  receivers.push_back({"tavrin --play (auto)", TAVRIN_PATH, {}});
  receivers.push_back({"nc -l \\| pacat --latency-msec=30", "", {}, 30});
  MarkerSender::Plan plan;
  plan.seconds = seconds;
  const auto played = PlayAll(receivers, plan);
  printf("| receiver | latency p50 / p90 | at the start (2-6 s) | at the end (last 10 s) "
         "| gaps |\n");
  printf("|---|---|---|---|---|\n");
  for (size_t i = 0; i < played.size(); ++i) {
    const auto& markers = played[i].markers;
    printf("| %s | %s / %s | %s | %s | %zu, %.0f ms |\n", receivers[i].name.c_str(),
           Ms(Latency(markers, 0, seconds, 0.5)).c_str(),
           Ms(Latency(markers, 0, seconds, 0.9)).c_str(), Ms(Latency(markers, 2, 6, 0.5)).c_str(),
           Ms(Latency(markers, seconds - 10, seconds, 0.5)).c_str(), played[i].gaps.size(),
           played[i].gapSeconds * 1000);
  }
  for (size_t i = 0; i < played.size(); ++i) {
    if (played[i].gaps.empty()) continue;
    printf("%s, its gaps:", receivers[i].name.c_str());
    for (size_t gap = 0; gap < played[i].gaps.size(); ++gap) {
      const auto& [from, to] = played[i].gaps[gap];
      printf(" at %.2f s, %.0f ms;", played[i].gapsAt[gap], (to - from) / 44.1);
    }
    printf("\n");
  }
  BrowserCosts(builds, counts, plan);
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "drift" && argc > 3) {
    Drift(atof(argv[2]), atof(argv[3]));
  } else if (mode == "cpu" && argc > 2) {
    Cpu(atof(argv[2]));
  } else if (mode == "link" && argc > 2) {
    Links(atof(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  } else if (mode == "browser" && argc > 3) {
    Browsers(atof(argv[2]), Counts(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
  } else {
    fprintf(stderr,
            "usage: orlune_playback_bench drift PPM SECONDS | cpu SECONDS |"
            " link SECONDS [NAME=TAVRIN ...] | browser SECONDS COUNT [NAME=TAVRIN ...]\n");
    return 2;
  }
  return 0;
}
