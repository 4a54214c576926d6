// tavrin: the receiving end of orlune's stream. Listens for TCP connections
// and receives every sender at once (receiving/), records each to a file of
// its own (recording/) and plays each live (playback/), and prints a line
// per connection with what it received. It never sends anything.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "tavrin/playback/pulse_player.h"
#include "tavrin/receiving/receiver.h"
#include "tavrin/web/web_key.h"
#include "tavrin/web/web_listener.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

constexpr int kListenQueue = 8;

// A listening socket on the address: an IPv6 one takes IPv4 clients too.
int Listen(const Options& options) {
  sockaddr_storage address = {};
  socklen_t length = 0;
  int family = AF_INET6;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (inet_pton(AF_INET6, options.bind.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(options.port));
    length = sizeof *v6;
  } else if (inet_pton(AF_INET, options.bind.c_str(), &v4->sin_addr) == 1) {
    family = AF_INET;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(options.port));
    length = sizeof *v4;
  } else {
    Fail(2, "bad bind address '" + options.bind + "'");
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(1, std::string("socket: ") + strerror(errno));
  const int yes = 1;
  const int no = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, kListenQueue) != 0) {
    Fail(1, "cannot listen on " + options.bind + " port " + std::to_string(options.port) + ": " +
                strerror(errno));
  }
  return fd;
}

void CheckWritable(const Options& options) {
  const std::string& out = options.receiving.out;
  if (out.empty()) return;
  const size_t slash = out.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : out.substr(0, slash + 1);
  if (access(folder.c_str(), W_OK) != 0) {
    Fail(1, "cannot write " + out + ": " + strerror(errno));
  }
}

// The browsers' listener, with its key, on the senders' allow list.
std::unique_ptr<WebListener> StartWeb(const Options& options) {
  WebSettings settings = options.webSettings;
  std::string error;
  if (options.webKeyFile.empty()) {
    settings.key = NewWebKey();
    if (settings.key.empty()) Fail(1, "no randomness for the browsers' key");
  } else if (!LoadWebKey(options.webKeyFile, &settings.key, &error)) {
    Fail(1, error);
  }
  settings.allowed = options.receiving.allowed;
  // A page hears as many senders at once as tavrin takes, up to its slots.
  settings.webrtc.slots = std::min(settings.webrtc.slots, options.receiving.maxSenders);
  auto web = std::make_unique<WebListener>(std::move(settings));
  if (!web->Start(&error)) Fail(1, error);
  return web;
}

}  // namespace

int main(int argc, char* argv[]) {
  const Options options = ParseOptions(argc, argv);
  CheckWritable(options);

  struct sigaction stop = {};
  stop.sa_handler = RequestStop;  // no SA_RESTART: a blocked poll returns
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write instead

  const int listenFd = Listen(options);
  std::vector<PlaybackFeeds*> players;
  std::unique_ptr<Player> player;
  if (options.play) {
    player = std::make_unique<Player>(options.playback);
    if (!player->Start()) Fail(1, "cannot start playback");
    players.push_back(&player->feeds());
  }
  std::unique_ptr<WebListener> web = options.web ? StartWeb(options) : nullptr;
  if (web != nullptr) players.push_back(&web->feeds());
  printf("Listening on %s port %d\n", options.bind.c_str(), options.port);
  if (web != nullptr) {
    for (const std::string& url : web->Urls()) printf("Listen in a browser: %s\n", url.c_str());
  }
  fflush(stdout);
  Receiver(options.receiving, stopRequested, players).Run(listenFd);
  close(listenFd);
  return 0;
}
