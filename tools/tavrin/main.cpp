// tavrin: the receiving end of orlune's stream. Listens for TCP connections,
// takes one at a time, writes what arrives to a file and prints a line per
// connection with what it received. It never sends anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream_sink.h"
#include "stream_stats.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

struct Options {
  int port = 8265;
  std::string bind = "::";
  std::string out;
  bool raw = false;
};

const char kHelp[] =
    "Usage: tavrin [--port PORT] [--bind ADDRESS] [--out FILE [--raw]]\n"
    "Receives orlune's audio stream: raw 32-bit stereo frames at 44,100 Hz.\n"
    "  --port PORT     TCP port to listen on (default 8265)\n"
    "  --bind ADDRESS  address to listen on (default :: , every address, IPv4 too)\n"
    "  --out FILE      write each connection to FILE, FILE-2, FILE-3, ... as a WAVE file\n"
    "                  of 32-bit float stereo at 44,100 Hz\n"
    "  --raw           write the received bytes without a WAVE header\n"
    "Ends on Ctrl+C or SIGTERM, after completing the file being written.\n";

[[noreturn]] void Fail(int status, const std::string& message) {
  fprintf(stderr, "tavrin: %s\n", message.c_str());
  exit(status);
}

bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

Options ParseOptions(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      fputs(kHelp, stdout);
      exit(0);
    } else if (arg == "--port" && hasValue) {
      if (!ParsePort(argv[++i], &options.port)) Fail(2, std::string("bad port '") + argv[i] + "'");
    } else if (arg == "--bind" && hasValue) {
      options.bind = argv[++i];
    } else if (arg == "--out" && hasValue) {
      options.out = argv[++i];
    } else if (arg == "--raw") {
      options.raw = true;
    } else {
      Fail(2, "unknown or incomplete option '" + arg + "' (see --help)");
    }
  }
  if (options.raw && options.out.empty()) Fail(2, "--raw needs --out FILE");
  return options;
}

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
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 1) != 0) {
    Fail(1, "cannot listen on " + options.bind + " port " + std::to_string(options.port) + ": " +
                strerror(errno));
  }
  return fd;
}

std::string PeerName(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return std::string("[") + text + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

// Receives one connection until it closes or a stop is requested.
void Receive(int fd, StreamStats& stats, StreamSink* sink) {
  uint8_t buffer[65536];
  while (!stopRequested) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    stats.Add(buffer, static_cast<size_t>(n), std::chrono::steady_clock::now());
    if (sink != nullptr && !sink->Write(buffer, static_cast<size_t>(n))) {
      Fail(1, std::string("write failed: ") + strerror(errno));
    }
  }
}

void ServeOne(int listenFd, int number, const Options& options) {
  sockaddr_storage peer = {};
  socklen_t peerLength = sizeof peer;
  const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EINTR) perror("tavrin: accept");
    return;
  }
  StreamSink sink;
  const std::string path = NumberedPath(options.out, number);
  std::string error;
  if (!options.out.empty() && !sink.Open(path, options.raw, &error)) Fail(1, error);

  StreamStats stats;
  Receive(fd, stats, options.out.empty() ? nullptr : &sink);
  close(fd);
  if (!sink.Close()) Fail(1, "cannot complete " + path);
  printf("Connection %d from %s: %s%s\n", number, PeerName(peer).c_str(), stats.Summary().c_str(),
         options.out.empty() ? "" : (", written to " + path).c_str());
  fflush(stdout);
}

void CheckWritable(const Options& options) {
  if (options.out.empty()) return;
  const size_t slash = options.out.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : options.out.substr(0, slash + 1);
  if (access(folder.c_str(), W_OK) != 0) {
    Fail(1, "cannot write " + options.out + ": " + strerror(errno));
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const Options options = ParseOptions(argc, argv);
  CheckWritable(options);

  struct sigaction stop = {};
  stop.sa_handler = RequestStop;  // no SA_RESTART: a blocked accept or recv returns
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int listenFd = Listen(options);
  printf("Listening on %s port %d\n", options.bind.c_str(), options.port);
  fflush(stdout);
  for (int number = 1; !stopRequested; ++number) ServeOne(listenFd, number, options);
  close(listenFd);
  return 0;
}
