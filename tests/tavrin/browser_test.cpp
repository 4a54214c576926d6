// tavrin --web: the page, its status and its WebRTC offers refused without
// the key, and a clicking sender played in Debian's Chromium and Firefox,
// headless, on another machine of the LAN (a network namespace), into the
// listening sound server, measured at its sink's monitor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <set>
#include <utility>

#include "headless_browser.h"
#include "impaired_link.h"
#include "playback_fixture.h"
#include "process_usage.h"

namespace {

// The page's address tavrin printed: "Listen in a browser: URL".
std::string PageOf(ChildProcess& tavrin) {
  EXPECT_TRUE(tavrin.WaitForOut("?key=", 5000)) << tavrin.output().out << tavrin.output().err;
  std::smatch found;
  const std::string& out = tavrin.output().out;
  if (!std::regex_search(out, found, std::regex("Listen in a browser: (http://\\S+)"))) return "";
  return found[1];
}

// The HTTP status of `request` sent to port `port` on ::1, and the body in `body`.
int Ask(int port, const std::string& request, std::string* body = nullptr) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  address.sin6_addr = in6addr_loopback;
  timeval wait = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  std::smatch status;
  if (!std::regex_search(answer, status, std::regex("^HTTP/1\\.1 (\\d{3})"))) return -1;
  if (body != nullptr) body->assign(answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4)));
  return std::stoi(status[1]);
}

std::string Get(const std::string& target, const std::string& more = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: tavrin\r\nConnection: close\r\n" + more + "\r\n";
}

int PortOf(const std::string& url) {
  std::smatch port;
  return std::regex_search(url, port, std::regex(":(\\d+)/")) ? std::stoi(port[1]) : -1;
}

// A WHEP offer that is not one, with `more` headers.
std::string Offer(const std::string& target, const std::string& more) {
  return "POST " + target + " HTTP/1.1\r\nHost: tavrin\r\nConnection: close\r\n" + more +
         "Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nhello";
}

std::string KeyOf(const std::string& url) { return url.substr(url.find("key=") + 4); }

TEST(WebKey, EveryRequestWithoutTheRightKeyIsRefusedWithNothingElse) {
  ChildProcess tavrin({TAVRIN_PATH, "--bind", "::1", "--port", std::to_string(UnusedLoopbackPort()),
                       "--web", "[::1]:0"});
  const std::string url = PageOf(tavrin);
  ASSERT_FALSE(url.empty());
  const int port = PortOf(url);
  const std::string key = KeyOf(url);
  ASSERT_EQ(key.size(), 32u) << "128 bits in hexadecimal";
  std::string wrong = key;
  wrong[31] = wrong[31] == '0' ? '1' : '0';
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {Get("/"), 403},
      {Get("/?key=" + wrong), 403},
      {Get("/?key=" + key.substr(0, 31)), 403},
      {Get("/?key=" + key + "0"), 403},
      {Get("/player.js"), 403},
      {Get("/nothing-here"), 403},
      {Get("/status?key=" + wrong, upgrade), 403},
      {Offer("/whep", ""), 403},
      {Offer("/whep?key=" + wrong, ""), 403},
      {Offer("/whep", "Authorization: Bearer " + wrong + "\r\n"), 403},
      {"DELETE /whep/x HTTP/1.1\r\nHost: tavrin\r\nConnection: close\r\n\r\n", 403},
      {Get("/?key=" + key), 200},
      {Get("/player.js?key=" + key), 200},
      {Get("/nothing-here?key=" + key), 404},
      {"DELETE /whep/x?key=" + key + " HTTP/1.1\r\nHost: tavrin\r\nConnection: close\r\n\r\n",
       404},
      // An offer that is no SDP, with the key: refused, and nothing made.
      {Offer("/whep?key=" + key, ""), 503},
      {Offer("/whep", "Authorization: Bearer " + key + "\r\n"), 503},
  };
  for (const auto& each : cases) {
    std::string body;
    EXPECT_EQ(Ask(port, each.request, &body), each.status) << each.request;
    if (each.status == 403) {
      EXPECT_EQ(body, "") << each.request;
    }
  }
  std::string page;
  ASSERT_EQ(Ask(port, Get("/?key=" + key), &page), 200);
  EXPECT_NE(page.find("player.js?key=" + key), std::string::npos) << "the page asks with its key";
  EXPECT_EQ(page.find("http"), std::string::npos) << "nothing from anywhere else";
}

// --allow keeps out a browser as it does a sender, whatever key it shows.
TEST(WebKey, ABrowserThatIsNotAllowedIsRefusedWithTheRightKey) {
  ChildProcess tavrin({TAVRIN_PATH, "--bind", "::1", "--port", std::to_string(UnusedLoopbackPort()),
                       "--allow", "192.0.2.1", "--web", "[::1]:0"});
  const std::string url = PageOf(tavrin);
  ASSERT_FALSE(url.empty());
  std::string body;
  EXPECT_EQ(Ask(PortOf(url), Get("/?key=" + KeyOf(url)), &body), 403);
  EXPECT_EQ(body, "");
}

TEST(WebKey, AKeyFileIsMadeOnceAndServesAgainAfterARestart) {
  char folder[] = "/tmp/orlune-key-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/key";
  std::string first;
  for (int run = 0; run < 2; ++run) {
    ChildProcess tavrin({TAVRIN_PATH, "--bind", "::1", "--port", std::to_string(UnusedLoopbackPort()),
                         "--web", "[::1]:0", "--web-key", file});
    const std::string key = KeyOf(PageOf(tavrin));
    if (run == 0) first = key;
    EXPECT_EQ(key, first) << "the same key after a restart";
  }
  struct stat made = {};
  ASSERT_EQ(stat(file.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u) << "readable by its owner only";
  // A file that holds no key is refused at start.
  ASSERT_EQ(system(("echo 'short' > " + file).c_str()), 0);
  ChildProcess refused({TAVRIN_PATH, "--bind", "::1", "--port", std::to_string(UnusedLoopbackPort()),
                        "--web", "[::1]:0", "--web-key", file});
  EXPECT_EQ(refused.Finish(5000), 1);
  EXPECT_NE(refused.output().err.find("holds no key"), std::string::npos) << refused.output().err;
  ASSERT_EQ(system(("rm -rf " + std::string(folder)).c_str()), 0);
}

// Until a stream besides the sink's keeper plays into `server`.
bool WaitForBrowserStream(const SoundServer& server, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string check = "test $(PULSE_SERVER=unix:" + server.folder() +
                            "/native pactl list short sink-inputs | wc -l) -ge 1";
  while (std::chrono::steady_clock::now() < deadline) {
    if (system(check.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The loudest sample of the left channel, the tone's, that the listening
// sink plays over the next `seconds`.
float PeakAtTheMonitor(const SoundServer& server, int seconds) {
  MonitorRecorder recorder(server.folder());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  recorder.Stop();
  float peak = 0;
  for (size_t frame = 0; frame < recorder.frames(); ++frame) {
    peak = std::max(peak, std::fabs(recorder.samples()[2 * frame]));
  }
  return peak;
}

// tavrin on one machine of a LAN (a network namespace of its own, its page
// at 10.77.0.1) and the browser on another (10.77.0.2) through the impaired
// link, as a phone meets it: a page from a LAN address is no secure
// context. The sender is tavrin's neighbour on its own machine, and clicks
// to be timed through the codec.
class WebPageOnTheLan : public Listening {
 protected:
  using Engine = HeadlessBrowser::Engine;

  void SetUp() override {
    if (!HeadlessBrowser::Available()) GTEST_SKIP() << "Chromium is not installed";
    ASSERT_TRUE(link_.Up(/*roomForStalls=*/true));
    tavrinNetns_ = link_.sender();
    tavrinAddress_ = "127.0.0.1";
    tavrinPlays_ = {"--web", std::string(ImpairedLink::kSenderAddress) + ":0"};
    Listening::SetUp();
  }

  MarkerSender::Plan PlanOf(double seconds) const {
    MarkerSender::Plan plan;
    plan.seconds = seconds;
    plan.clicks = true;
    plan.netns = link_.sender();
    plan.to = "127.0.0.1";
    return plan;
  }

  std::function<void(ChildProcess&)> OpenedIn(Engine engine) {
    return [this, engine](ChildProcess& tavrin) {
      const std::string url = PageOf(tavrin);
      EXPECT_NE(url.find(ImpairedLink::kSenderAddress), std::string::npos) << url;
      browsers_.push_back(
          std::make_unique<HeadlessBrowser>(url, listening_.folder(), engine, link_.receiver()));
      EXPECT_TRUE(WaitForBrowserStream(listening_, 20000)) << browsers_.back()->Log();
    };
  }

  // What the listener heard from `from` s of the sender's time on: the
  // clicks' median latency and the tone's gaps of 20 ms or more.
  struct Gap {
    double at;  // s of the sender's time
    double ms;
  };
  struct Heard {
    size_t clicks = 0;
    double medianMs = -1;
    std::vector<Gap> gaps;
    std::string described;
  };
  static Heard HeardFrom(const Playback& played, double from) {
    Heard heard;
    const MarkerSender& sender = *played.sender;
    const auto clicks = PlayedClicks(*played.recorder, sender);
    const auto later = MarkersFrom(clicks, sender, from);
    heard.clicks = later.size();
    heard.medianMs = 1000 * MedianLatencyOver(clicks, sender, from, 1e9);
    heard.described = Describe(clicks, sender) + " gaps:";
    for (const auto& [start, end] : ToneGapsBetween(*played.recorder, later, 20)) {
      heard.gaps.push_back({played.recorder->PlayedAt(start) - sender.startedAt(),
                            static_cast<double>(end - start) / 44.1});
      char gap[64];
      snprintf(gap, sizeof gap, " at %.2f s %.0f ms;", heard.gaps.back().at, heard.gaps.back().ms);
      heard.described += gap;
    }
    return heard;
  }

  static const char* NameOf(Engine engine) {
    return engine == Engine::kFirefox ? "Firefox" : "Chromium";
  }

  // The page in each browser installed, one after the other.
  static std::vector<Engine> Engines() {
    std::vector<Engine> engines = {Engine::kChromium};
    if (HeadlessBrowser::Available(Engine::kFirefox)) engines.push_back(Engine::kFirefox);
    return engines;
  }

  ImpairedLink link_;
  std::vector<std::unique_ptr<HeadlessBrowser>> browsers_;
};

// Their names keep the latencies' figures out of the sanitizer builds and
// beside the other latencies (CMakePresets.json, scripts/test).
class ListeningTimingBrowserOnTheLan : public WebPageOnTheLan {};

// Chromium and Firefox on another machine of the LAN play the page from
// tavrin's LAN address while the link changes under them as a phone's
// Wi-Fi does: clean, 20 +- 10 ms of jitter, 1 % and 3 % loss, everything
// held for 20-60 ms every 0.5-3 s, clean again, and a 2 s outage. In each stretch (from 5 s on) the clicks are heard, all
// but those a lost packet took (3 % loss takes about two of 80, concealed),
// with no gap of 20 ms or more in the tone, at a latency a listener does
// not notice as late; the outage is one gap, the sound back within half a
// second of the link's return, at the latency of the clean stretch before
// it. The figures are printed, and kept as the test's properties.
TEST_F(ListeningTimingBrowserOnTheLan, PlaysOnChangingLinksAndThroughAnOutage) {
  const struct {
    const char* name;
    double from, to;  // s of the sender's time
    int delayMs, jitterMs;
    double lossPercent;
    bool stalls;
  } stretches[] = {{"clean", 5, 12, 0, 0, 0, false},
                   {"20 +- 10 ms", 12, 20, 20, 10, 0, false},
                   {"1 % loss", 20, 28, 0, 0, 1, false},
                   {"3 % loss", 28, 36, 0, 0, 3, false},
                   {"Wi-Fi stalls", 36, 44, 0, 0, 0, true},
                   {"clean again", 44, 48, 0, 0, 0, false},
                   {"outage", 48, 50, 0, 0, 100, false}};
  constexpr double kBackAt = 50;
  constexpr double kSeconds = 56;
  for (const Engine engine : Engines()) {
    const Playback played = PlayThroughTavrin(PlanOf(kSeconds), 441, {}, [&](ChildProcess& tavrin) {
      OpenedIn(engine)(tavrin);
      for (const auto& stretch : stretches) {
        After(stretch.from, [this, stretch] {
          return link_.Delay(stretch.delayMs, stretch.jitterMs) &&
                 link_.Loss(stretch.lossPercent) && link_.Stalls(stretch.stalls);
        });
      }
      After(kBackAt, [this] { return link_.Loss(0); });
    });
    const Heard heard = HeardFrom(played, 5);
    const auto clicks = PlayedClicks(*played.recorder, *played.sender);
    const std::string name = NameOf(engine);
    std::cout << name << ": " << heard.described << "\n";
    for (const auto& stretch : stretches) {
      if (stretch.lossPercent >= 100) continue;
      const double medianMs = 1000 * MedianLatencyOver(clicks, *played.sender, stretch.from, stretch.to);
      const size_t heardClicks =
          MarkersFrom(clicks, *played.sender, stretch.from).size() -
          MarkersFrom(clicks, *played.sender, stretch.to).size();
      const size_t sentClicks = static_cast<size_t>((stretch.to - stretch.from) * 10);
      const size_t gaps = std::count_if(heard.gaps.begin(), heard.gaps.end(), [&](const Gap& gap) {
        return gap.at >= stretch.from && gap.at < stretch.to;
      });
      const std::string where = name + ", " + stretch.name;
      EXPECT_GE(heardClicks, sentClicks * 9 / 10) << where << heard.described;
      EXPECT_EQ(gaps, 0u) << where << heard.described;
      EXPECT_LT(medianMs, 150) << where << heard.described;
      RecordProperty(where + ": latency ms", static_cast<int>(medianMs));
    }
    const auto outage = std::find_if(heard.gaps.begin(), heard.gaps.end(),
                                     [](const Gap& gap) { return gap.at >= kBackAt - 2.5; });
    ASSERT_NE(outage, heard.gaps.end()) << name << heard.described;
    EXPECT_EQ(heard.gaps.end() - outage, 1) << name << ": one gap from the outage on" << heard.described;
    EXPECT_LT(outage->at + outage->ms / 1000 - kBackAt, 0.5) << name << heard.described;
    EXPECT_NEAR(MedianLatencyOver(clicks, *played.sender, kBackAt + 1, kSeconds),
                MedianLatencyOver(clicks, *played.sender, 44, 48), 0.020)
        << name << heard.described;
    browsers_.clear();
  }
}

// A sender 500 ppm fast for 30 s, heard by two browsers, each on a machine
// of its own (a sound server of its own): in the first, no gap from 5 s on
// and the latency of the last 10 s within 20 ms of that of 5 to 15 s (the
// browser's jitter buffer takes up the drift, and now and then steps its
// target up by 5 to 10 ms as it goes: 5.5 and 11.4 ms apart in two runs);
// the second plays it too.
TEST_F(ListeningTimingBrowserOnTheLan, TwoBrowsersPlayASenderLiveAndHoldTheirLatency) {
  SoundServer phone;
  ASSERT_TRUE(phone.Start());
  MarkerSender::Plan plan = PlanOf(30);
  plan.ppm = 500;
  float phonePeak = 0;
  std::thread listening;
  const Playback played = PlayThroughTavrin(plan, 441, {}, [&](ChildProcess& tavrin) {
    OpenedIn(Engine::kChromium)(tavrin);
    browsers_.push_back(std::make_unique<HeadlessBrowser>(PageOf(tavrin), phone.folder(),
                                                          Engine::kChromium, link_.receiver()));
    EXPECT_TRUE(WaitForBrowserStream(phone, 20000)) << browsers_.back()->Log();
    listening = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      phonePeak = PeakAtTheMonitor(phone, 3);
    });
  });
  listening.join();
  const Heard heard = HeardFrom(played, 5);
  EXPECT_EQ(heard.gaps.size(), 0u) << heard.described;
  const auto clicks = PlayedClicks(*played.recorder, *played.sender);
  const double early = MedianLatencyOver(clicks, *played.sender, 5, 15);
  const double late = MedianLatencyOver(clicks, *played.sender, 20, 30);
  EXPECT_NEAR(late, early, 0.020) << heard.described;
  EXPECT_GT(phonePeak, kToneAmplitude * 0.8) << "the second browser plays it too";
  std::cout << "two browsers, +500 ppm: " << heard.described << "\n";
}

// A sender's tone in the browser; tavrin stopped and started again with
// the same key, and a sender again: the page connects again by itself, and
// the tone plays on.
TEST_F(ListeningTimingBrowserOnTheLan, ThePagePlaysAgainWhenTavrinRestartsWithItsKey) {
  char folder[] = "/tmp/orlune-key-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  tavrinPlays_ = {"--web", std::string(ImpairedLink::kSenderAddress) + ":8266", "--web-key",
                  std::string(folder) + "/key"};
  const MarkerSender::Plan plan = PlanOf(12);
  auto tavrin = StartTavrin();
  OpenedIn(Engine::kChromium)(*tavrin);
  {
    MarkerSender sender(port_, plan);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_GT(PeakAtTheMonitor(listening_, 3), kToneAmplitude * 0.8) << browsers_.front()->Log();
    tavrin->Signal(SIGTERM);
    EXPECT_EQ(tavrin->Finish(5000), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what the browser held plays out
  EXPECT_LT(PeakAtTheMonitor(listening_, 1), 0.01f) << "silence while tavrin is away";
  tavrin = StartTavrin();
  MarkerSender sender(port_, plan);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_GT(PeakAtTheMonitor(listening_, 3), kToneAmplitude * 0.8)
      << tavrin->output().err << browsers_.front()->Log();
  ASSERT_EQ(system(("rm -rf " + std::string(folder)).c_str()), 0);
}

// The UDP sockets the process holds, a WebRTC peer's among them (its TCP
// ones left out: a stopped browser's page connection stays open).
std::set<std::string> UdpSockets(pid_t pid) {
  std::set<std::string> udp;
  for (const char* table : {"udp", "udp6"}) {
    std::ifstream lines("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string inode;
      for (int column = 0; column < 10; ++column) fields >> inode;  // the tenth
      if (fields) udp.insert("socket:[" + inode + "]");
    }
  }
  std::set<std::string> held;
  for (const std::string& socket : OpenSockets(pid)) {
    if (udp.count(socket) != 0) held.insert(socket);
  }
  return held;
}

// A phone that leaves without a word (its browser stopped where it is, as a
// phone put away or out of range is), twice: tavrin lets its session go
// well within ICE's consent time (30 s without an answer to its checks),
// its sockets closed, and the second phone's leaves tavrin's memory where the
// first one's did; the other browser plays on all along.
TEST_F(WebPageOnTheLan, ABrowserThatVanishesIsLetGoAndTheOtherPlaysOn) {
  SoundServer phone;
  ASSERT_TRUE(phone.Start());
  auto tavrin = StartTavrin();
  OpenedIn(Engine::kChromium)(*tavrin);
  MarkerSender sender(port_, PlanOf(45));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  MonitorRecorder recorder(listening_.folder());
  // When each phone stopped and was let go, in the sender's time, to be
  // read beside the other browser's gaps.
  std::string timeline;
  double firstStopped = -1;
  const auto note = [&](const char* what) {
    const double now = std::chrono::duration<double>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
    if (firstStopped < 0) firstStopped = now - sender.startedAt();
    timeline += " " + std::string(what) + " at " + std::to_string(now - sender.startedAt()) + " s;";
  };
  // A phone that listens, then vanishes: the seconds until the sockets its
  // peer opened are closed, -1 if not in 40 s. On a loaded machine the other
  // browser's page may ask for a new peer meanwhile, whose sockets open as
  // the phone's do and are taken for the phone's: then the phone is let go
  // once tavrin holds no more sockets than before it came.
  const auto vanishing = [&] {
    const std::set<std::string> before = UdpSockets(tavrin->pid());
    HeadlessBrowser browser(PageOf(*tavrin), phone.folder(), Engine::kChromium, link_.receiver());
    EXPECT_TRUE(WaitForBrowserStream(phone, 20000)) << browser.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::set<std::string> phones;
    for (const std::string& socket : UdpSockets(tavrin->pid())) {
      if (before.count(socket) == 0) phones.insert(socket);
    }
    EXPECT_FALSE(phones.empty()) << "the phone's peer";
    browser.Pause();
    note("a phone stopped");
    const auto vanished = std::chrono::steady_clock::now();
    double letGoAfter = -1;
    while (letGoAfter < 0 && std::chrono::steady_clock::now() - vanished < std::chrono::seconds(40)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const std::set<std::string> sockets = UdpSockets(tavrin->pid());
      if (sockets.size() <= before.size() ||
          std::none_of(phones.begin(), phones.end(),
                       [&](const std::string& socket) { return sockets.count(socket) != 0; })) {
        letGoAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - vanished).count();
        note("let go");
      }
    }
    browser.Resume();
    return letGoAfter;
  };
  const double firstLetGo = vanishing();
  const int64_t kbAfterFirst = ResidentKb(tavrin->pid());
  const double secondLetGo = vanishing();
  const int64_t kbAfterSecond = ResidentKb(tavrin->pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  recorder.Stop();
  std::cout << "vanished browsers let go after " << firstLetGo << " and " << secondLetGo
            << " s; tavrin's memory after each " << kbAfterFirst << " and " << kbAfterSecond
            << " KiB\n";

  for (const double letGo : {firstLetGo, secondLetGo}) {
    EXPECT_GT(letGo, 0) << "its sockets still open after 40 s";
    EXPECT_LT(letGo, 30);
  }
  if (kFreedMemoryIsReturned) {
    EXPECT_LT(kbAfterSecond, kbAfterFirst + 1024) << "the second phone's memory back";
  }
  ASSERT_GT(recorder.frames(), 44100u * 25);
  // From the first phone's stop on: its gaps of 20 ms or more are said, and
  // one of 100 ms or more fails. (In one run of four, one of 29 ms came
  // while a phone was away.)
  std::string gaps;
  size_t longGaps = 0;
  for (const auto& [start, end] : ToneGaps(recorder, 0, 20)) {
    const double at = recorder.PlayedAt(start) - sender.startedAt();
    if (at < firstStopped) continue;
    const double ms = static_cast<double>(end - start) / 44.1;
    gaps += " at " + std::to_string(at) + " s, " + std::to_string(std::lround(ms)) + " ms;";
    if (ms >= 100) ++longGaps;
  }
  std::cout << "the other browser's gaps:" << gaps << " (" << timeline << " )\n";
  EXPECT_EQ(longGaps, 0u) << "the other browser played on:" << gaps;
}

// The page opened some seconds before anyone sends, as a listener opens it
// and then starts orlune on the PC: the sender is heard from its second
// second to its last, each click, with no gap of 100 ms or more. (A page
// whose peer tavrin ended 5 to 7 s into the sender lost some 10 s.)
TEST_F(WebPageOnTheLan, APageOpenedBeforeTheSenderPlaysItWhole) {
  auto tavrin = StartTavrin();
  OpenedIn(Engine::kChromium)(*tavrin);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  MonitorRecorder recorder(listening_.folder());
  MarkerSender sender(port_, PlanOf(16));
  ASSERT_TRUE(sender.Finish());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  recorder.Stop();

  const auto heard = MarkersFrom(PlayedClicks(recorder, sender), sender, 2);
  std::string gaps;
  for (const auto& [start, end] : ToneGapsBetween(recorder, heard, 100)) {
    gaps += " at " + std::to_string(recorder.PlayedAt(start) - sender.startedAt()) + " s, " +
            std::to_string(std::lround(static_cast<double>(end - start) / 44.1)) + " ms;";
  }
  EXPECT_GE(heard.size(), 14u * 10 * 9 / 10) << "clicks heard from 2 s on" << tavrin->output().err;
  EXPECT_EQ(gaps, "") << tavrin->output().err << browsers_.front()->Log();
}

// Sets the volume of the sender from `address` on the page to `volume`, as
// its slider moved does.
bool SetVolume(HeadlessBrowser& browser, const std::string& address, const std::string& volume) {
  const std::string expression =
      "[...document.querySelectorAll('.sender')].filter((row) => row.dataset.address === '" +
      address + "').map((row) => { const slider = row.querySelector('input'); slider.value = " +
      volume + "; slider.dispatchEvent(new Event('input')); return 'set'; }).join()";
  return browser.WaitForPage(expression, "set", 10000);
}

// Two senders, each on a track of its own with its own volume: one heard
// alone, then silenced; the other joins at its full level, the first still
// silent, and then at half of it.
TEST_F(WebPageOnTheLan, TwoSendersEachHaveTheirOwnVolume) {
  auto tavrin = StartTavrin();
  OpenedIn(Engine::kChromium)(*tavrin);
  HeadlessBrowser& browser = *browsers_.front();
  MarkerSender::Plan plan = PlanOf(18);
  plan.from = "127.0.0.2";
  MarkerSender first(port_, plan);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_NEAR(PeakAtTheMonitor(listening_, 2), kToneAmplitude, 0.1) << browser.Log();
  ASSERT_TRUE(SetVolume(browser, "127.0.0.2", "0")) << browser.lastEvaluated();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(PeakAtTheMonitor(listening_, 2), 0.02) << "the first silenced";

  plan.from = "127.0.0.3";
  plan.seconds = 9;  // within the first's
  MarkerSender second(port_, plan);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_NEAR(PeakAtTheMonitor(listening_, 2), kToneAmplitude, 0.1) << "the second alone";
  ASSERT_TRUE(SetVolume(browser, "127.0.0.3", "0.5")) << browser.lastEvaluated();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NEAR(PeakAtTheMonitor(listening_, 2), kToneAmplitude / 2, 0.05) << "the second at half";
}

// A PNG's width and height, from its header; {0, 0} if it is none.
std::pair<uint32_t, uint32_t> PngSize(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char header[24] = {};
  file.read(reinterpret_cast<char*>(header), sizeof header);
  if (!file || memcmp(header, "\x89PNG", 4) != 0) return {0, 0};
  const auto word = [&](int at) {
    return uint32_t(header[at]) << 24 | uint32_t(header[at + 1]) << 16 |
           uint32_t(header[at + 2]) << 8 | header[at + 3];
  };
  return {word(16), word(20)};
}

// The page with a sender, drawn in a phone's window and a desktop's: the
// pictures are left in the test's folder (page-phone.png, page-desktop.png)
// to be looked at.
TEST(WebPage, IsDrawnInAPhonesWindowAndADesktops) {
  if (!HeadlessBrowser::Available()) GTEST_SKIP() << "Chromium is not installed";
  const int port = UnusedLoopbackPort();
  ChildProcess tavrin({TAVRIN_PATH, "--bind", "::1", "--port", std::to_string(port), "--web",
                       "[::1]:0"});
  const std::string url = PageOf(tavrin);
  MarkerSender::Plan plan;
  plan.seconds = 12;
  MarkerSender sender(port, plan);
  const struct {
    const char* name;
    uint32_t width, height;
  } windows[] = {{"page-phone.png", 390, 844}, {"page-desktop.png", 1280, 800}};
  for (const auto& window : windows) {
    ASSERT_TRUE(HeadlessBrowser::Screenshot(url, static_cast<int>(window.width),
                                            static_cast<int>(window.height), window.name))
        << window.name;
    EXPECT_EQ(PngSize(window.name), std::make_pair(window.width, window.height)) << window.name;
  }
}

// What the page says, as a listener sees it: with no sender, that none is
// sending; with one, its address to choose and no trouble; with tavrin
// stopped, that it cannot be reached; with tavrin back with another key,
// that the page's key is no longer taken.
TEST(WebPage, SaysWhatIsWrongWhenItCannotPlay) {
  if (!HeadlessBrowser::Available()) GTEST_SKIP() << "Chromium is not installed";
  SoundServer listening;
  ASSERT_TRUE(listening.Start());
  const int port = UnusedLoopbackPort();
  const auto start = [&](const std::string& web) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        TAVRIN_PATH, "--bind", "::1", "--port", std::to_string(port), "--web", web});
  };
  auto tavrin = start("[::1]:0");
  const std::string url = PageOf(*tavrin);
  HeadlessBrowser browser(url, listening.folder());
  // The trouble line, and the senders listed.
  const std::string shown =
      "document.getElementById('trouble').textContent + ' | ' + "
      "[...document.getElementById('senders').children].map((row) => row.dataset.address).join(',')";
  EXPECT_TRUE(browser.WaitForPage(shown, "No sender is sending to tavrin now. | ", 15000))
      << browser.lastEvaluated() << browser.Log();
  {
    MarkerSender::Plan plan;
    plan.seconds = 30;
    MarkerSender sending(port, plan);
    EXPECT_TRUE(browser.WaitForPage(shown, " | ::1", 10000)) << browser.lastEvaluated();
    tavrin.reset();
  }
  EXPECT_TRUE(browser.WaitForPage(
      shown, "tavrin cannot be reached (stopped, or the network is down); trying again… | ::1",
      10000))
      << browser.lastEvaluated();
  tavrin = start("[::1]:" + std::to_string(PortOf(url)));
  EXPECT_TRUE(browser.WaitForPage(shown,
                                  "tavrin no longer takes this page's key (it restarted with a "
                                  "new one): open the new address it printed. | ::1",
                                  10000))
      << browser.lastEvaluated();
}

}  // namespace
