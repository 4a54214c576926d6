// tavrin --web: the page and its stream refused without the key, and a
// marked sender played live in Debian's Chromium, headless, into the
// listening sound server, measured at its sink's monitor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <utility>

#include "headless_browser.h"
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
      {Get("/worklet.js"), 403},
      {Get("/player.wasm"), 403},
      {Get("/nothing-here"), 403},
      {Get("/stream?key=" + wrong, upgrade), 403},
      {Get("/?key=" + key), 200},
      {Get("/player.js?key=" + key), 200},
      {Get("/worklet.js?key=" + key), 200},
      {Get("/stream.js?key=" + key), 200},
      {Get("/player.wasm?key=" + key), 200},
      {Get("/nothing-here?key=" + key), 404},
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
  std::string player;
  ASSERT_EQ(Ask(port, Get("/player.wasm?key=" + key), &player), 200);
  EXPECT_EQ(player.substr(0, 4), std::string("\0asm", 4)) << "the page's player, a WebAssembly module";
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

// The page played by Chromium into the listening server.
class ListeningTimingBrowser : public Listening {
 protected:
  void SetUp() override {
    if (!HeadlessBrowser::Available()) GTEST_SKIP() << "Chromium is not installed";
    tavrinPlays_ = {"--web", "[::1]:0"};
    Listening::SetUp();
  }

  // Opens tavrin's page in a browser playing into the listening server, and
  // in one more for each of `others`, and waits until each plays.
  std::function<void(ChildProcess&)> OpenedIn(
      std::vector<SoundServer*> others = {},
      HeadlessBrowser::Engine engine = HeadlessBrowser::Engine::kChromium) {
    return [this, others, engine](ChildProcess& tavrin) {
      tavrinPid_ = tavrin.pid();
      const std::string url = PageOf(tavrin);
      browsers_.push_back(std::make_unique<HeadlessBrowser>(url, listening_.folder(), engine));
      EXPECT_TRUE(WaitForBrowserStream(listening_, 15000)) << browsers_.back()->Log();
      for (SoundServer* other : others) {
        browsers_.push_back(std::make_unique<HeadlessBrowser>(url, other->folder()));
        EXPECT_TRUE(WaitForBrowserStream(*other, 15000)) << browsers_.back()->Log();
      }
    };
  }

  // Until a stream besides the sink's keeper plays into `server`.
  static bool WaitForBrowserStream(const SoundServer& server, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string check = "test $(PULSE_SERVER=unix:" + server.folder() +
                              "/native pactl list short sink-inputs | wc -l) -ge 1";
    while (std::chrono::steady_clock::now() < deadline) {
      if (system(check.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // What a marked sender played for `seconds` shows once the browser has
  // settled, `settled` s in: nothing dropped and no gap from then on, the
  // latency of `lateFrom` s to the end no later than that of `settled` to
  // `earlyEnd` s, and that under `mostEarly` s; each later by what the
  // test's own sender was held back before it.
  struct LiveChecks {
    double seconds, settled, earlyEnd, lateFrom, mostEarly;
  };
  void ExpectPlayedLiveAndHeld(const Playback& played, const LiveChecks& checks) {
    EXPECT_EQ(GapsOfTavrinsFrom(played, checks.settled), 0u)
        << played.described << played.tavrinNotes;
    EXPECT_LT(SkippedSeconds(MarkersFrom(played.markers, *played.sender, checks.settled)), 0.005)
        << played.described;
    const double early = LatencyOver(played.markers, *played.sender, checks.settled, checks.earlyEnd);
    const double senderLate = SenderLateBetween(*played.sender, checks.earlyEnd, checks.seconds);
    EXPECT_LT(LatencyOver(played.markers, *played.sender, checks.lateFrom, checks.seconds),
              early + 0.005 + senderLate)
        << played.described << " the sender up to " << senderLate * 1000 << " ms late";
    const double senderLateEarly = SenderLateBetween(*played.sender, 0, checks.earlyEnd);
    EXPECT_LT(early, checks.mostEarly + senderLateEarly)
        << played.described << " the sender up to " << senderLateEarly * 1000 << " ms late";
    RecordProperty("latencyMs", static_cast<int>(early * 1000));
    RecordProperty("described", played.described);
  }

  std::vector<std::unique_ptr<HeadlessBrowser>> browsers_;
  pid_t tavrinPid_ = -1;
};

// A sender 500 ppm fast for 40 s: nothing dropped and no gap after the
// first 5 s, and the latency at the end no later than at 5 to 15 s: what
// the browser itself holds (about 35 ms here) and the share it is sent
// (15 ms, and 5 ms more each time it ran dry as it started: now and then
// twice), well under 90 ms. The end may be lower: a target raised as the
// stream started comes down once the link has been calm a while. Each may
// be later by what the test's own sender was held back before it (another
// test busy beside it, Chromium starting on two cores), which tavrin covers
// as it would a late link.
TEST_F(ListeningTimingBrowser, PlaysASenderLiveWithoutGapsAndHoldsItsLatency) {
  MarkerSender::Plan plan;
  plan.seconds = 40;
  plan.ppm = 500;
  const Playback played = PlayThroughTavrin(plan, 441, {}, OpenedIn());
  ASSERT_GT(played.markers.size(), 3000u) << played.tavrinNotes << browsers_.front()->Log();
  ExpectPlayedLiveAndHeld(played, {plan.seconds, 5, 15, 30, 0.090});
}

// The page in a second engine, Firefox's, for 20 s: nothing dropped and no
// gap after the first 8 s (a few seconds in, Firefox holds the stream back
// once more, 35 to 80 ms, which the target then covers), and the latency
// held from then to the end, under 120 ms (Firefox's output holds 35 to
// 50 ms of it; played from the socket's first message, its first stall
// left it at 120 to 290 ms for a minute).
TEST_F(ListeningTimingBrowser, PlaysASenderLiveInFirefoxToo) {
  if (!HeadlessBrowser::Available(HeadlessBrowser::Engine::kFirefox)) {
    GTEST_SKIP() << "Firefox is not installed";
  }
  MarkerSender::Plan plan;
  plan.seconds = 20;
  const Playback played =
      PlayThroughTavrin(plan, 441, {}, OpenedIn({}, HeadlessBrowser::Engine::kFirefox));
  ASSERT_GT(played.markers.size(), 1000u) << played.tavrinNotes << browsers_.front()->Log();
  ExpectPlayedLiveAndHeld(played, {plan.seconds, 8, 13, 15, 0.120});
}

// Two browsers, each on a machine of its own (a server of its own); the
// second stops where it is for 15 s (a phone's locked screen, a weak
// Wi-Fi): the first plays on without a gap, and tavrin holds no more
// memory for the stopped one than its bounded queues; then it plays again.
TEST_F(ListeningTimingBrowser, ABrowserThatStopsReadingHoldsUpNoOther) {
  SoundServer phone;
  ASSERT_TRUE(phone.Start());
  MarkerSender::Plan plan;
  plan.seconds = 30;
  int64_t stoppedKb = 0;
  int64_t laterKb = 0;
  float resumedPeak = -1;
  std::thread stopper;
  const Playback played = PlayThroughTavrin(plan, 441, {}, [&](ChildProcess& tavrin) {
    OpenedIn({&phone})(tavrin);
    stopper = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(8));
      browsers_.back()->Pause();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      stoppedKb = ResidentKb(tavrinPid_);
      std::this_thread::sleep_for(std::chrono::seconds(12));
      laterKb = ResidentKb(tavrinPid_);
      browsers_.back()->Resume();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      MonitorRecorder resumed(phone.folder());
      std::this_thread::sleep_for(std::chrono::seconds(3));
      resumed.Stop();
      resumedPeak = 0;
      for (const float sample : resumed.samples()) resumedPeak = std::max(resumedPeak, std::fabs(sample));
    });
  });
  stopper.join();
  ASSERT_GT(played.markers.size(), 2000u) << played.tavrinNotes;
  EXPECT_EQ(GapsOfTavrinsFrom(played, 5), 0u) << played.described << played.tavrinNotes;
  EXPECT_LT(SkippedSeconds(MarkersFrom(played.markers, *played.sender, 5)), 0.005)
      << played.described;
  EXPECT_GT(resumedPeak, kToneAmplitude / 2) << "the stopped browser plays again once it goes on";
  if (kFreedMemoryIsReturned) {
    EXPECT_LT(laterKb - stoppedKb, 2048) << stoppedKb << " KiB, 12 s later " << laterKb;
  }
}

// The loudest sample the listening sink plays over the next `seconds`.
float PeakAtTheMonitor(const SoundServer& server, int seconds) {
  MonitorRecorder recorder(server.folder());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  recorder.Stop();
  float peak = 0;
  for (const float sample : recorder.samples()) peak = std::max(peak, std::fabs(sample));
  return peak;
}

// orlune's tone in the browser; tavrin stopped and started again with the
// same key: the page connects again by itself, and the tone plays on.
TEST_F(ListeningTimingBrowser, ThePagePlaysAgainWhenTavrinRestartsWithItsKey) {
  char folder[] = "/tmp/orlune-key-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  tavrinPlays_ = {"--web", "[::1]:" + std::to_string(UnusedLoopbackPort()), "--web-key",
                  std::string(folder) + "/key"};
  auto tone = PlayTone(pc_.folder(), 1000, 0.5, 60);
  auto tavrin = StartTavrin();
  auto orlune = StartOrlune();
  OpenedIn()(*tavrin);
  EXPECT_GT(PeakAtTheMonitor(listening_, 3), 0.4f) << browsers_.front()->Log();

  tavrin->Signal(SIGTERM);
  EXPECT_EQ(tavrin->Finish(5000), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what the browser held plays out
  EXPECT_LT(PeakAtTheMonitor(listening_, 1), 0.01f) << "silence while tavrin is away";
  tavrin = StartTavrin();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_GT(PeakAtTheMonitor(listening_, 3), 0.4f) << tavrin->output().err << browsers_.front()->Log();
  ASSERT_EQ(system(("rm -rf " + std::string(folder)).c_str()), 0);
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
  // The trouble line, and the senders to choose from past "all".
  const std::string shown =
      "document.getElementById('trouble').textContent + ' | ' + "
      "[...document.getElementById('sender').options].slice(1).map((o) => o.value).join(',')";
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
