// tavrin: the receiving end of orlune's stream. Listens for TCP connections
// and records one sender at a time: a new sender takes over from the one
// before (whose connection may be dead without anyone having said so), so
// that an orlune that reconnects is never kept waiting. It writes each
// connection's stream to a file of its own and prints a line per connection
// with what it received. It never sends anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sender_checks.h"
#include "stream_sink.h"
#include "stream_stats.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

constexpr int kListenQueue = 8;
constexpr uint64_t kDefaultMinFreeBytes = 256ull << 20;

struct Options {
  int port = 8265;
  std::string bind = "::";
  std::string out;
  bool raw = false;
  bool overwrite = false;
  uint64_t minFreeBytes = kDefaultMinFreeBytes;
  AllowList allowed;
};

const char kHelp[] =
    "Usage: tavrin [--port PORT] [--bind ADDRESS] [--allow ADDRESS[/PREFIX]]...\n"
    "              [--out FILE [--raw] [--overwrite] [--min-free SIZE]]\n"
    "Receives orlune's audio stream: raw 32-bit stereo frames at 44,100 Hz.\n"
    "One sender at a time: a new connection takes over from the one before.\n"
    "  --port PORT      TCP port to listen on (default 8265)\n"
    "  --bind ADDRESS   address to listen on (default :: , every address, IPv4 too)\n"
    "  --allow ADDRESS[/PREFIX]\n"
    "                   accept senders only from this address or network; repeat it\n"
    "                   for more (default: everyone)\n"
    "  --out FILE       write each connection to a file of its own: FILE, then FILE-2,\n"
    "                   FILE-3, ..., skipping names already taken; WAVE (RF64 past\n"
    "                   4 GiB) of 32-bit float stereo at 44,100 Hz, kept playable\n"
    "                   up to the last second\n"
    "  --raw            write the received bytes without a header\n"
    "  --overwrite      replace files already there instead of skipping their names\n"
    "  --min-free SIZE  stop recording before the disk has less than SIZE free\n"
    "                   (bytes, or with K, M or G; default 256M; 0: until it is full)\n"
    "A sender much faster than 352,800 bytes a second is not an orlune: it is closed.\n"
    "Ends on Ctrl+C or SIGTERM, after completing the file being written.\n";

[[noreturn]] void Fail(int status, const std::string& message) {
  fprintf(stderr, "tavrin: %s\n", message.c_str());
  exit(status);
}

void Note(const std::string& message) { fprintf(stderr, "tavrin: %s\n", message.c_str()); }

bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

// A size in bytes, with an optional K, M or G (powers of 1024).
bool ParseSize(const char* text, uint64_t* bytes) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *text == '-') return false;
  int shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10;
  if (*end == 'M' || *end == 'm') shift = 20;
  if (*end == 'G' || *end == 'g') shift = 30;
  if (shift != 0) ++end;
  if (*end != '\0' || value > (~0ull >> shift)) return false;
  *bytes = static_cast<uint64_t>(value) << shift;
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
    } else if (arg == "--allow" && hasValue) {
      if (!options.allowed.Add(argv[++i])) {
        Fail(2, std::string("bad address to allow '") + argv[i] + "'");
      }
    } else if (arg == "--out" && hasValue) {
      options.out = argv[++i];
    } else if (arg == "--raw") {
      options.raw = true;
    } else if (arg == "--overwrite") {
      options.overwrite = true;
    } else if (arg == "--min-free" && hasValue) {
      if (!ParseSize(argv[++i], &options.minFreeBytes)) {
        Fail(2, std::string("bad size '") + argv[i] + "'");
      }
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
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, kListenQueue) != 0) {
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

// The sender being recorded.
struct Connection {
  Connection(int socket, int n, std::string from)
      : fd(socket), number(n), peer(std::move(from)), guard(std::chrono::steady_clock::now()) {}
  ~Connection() { close(fd); }

  const int fd;
  const int number;
  const std::string peer;
  std::string path;  // empty when nothing is recorded
  StreamStats stats;
  StreamSink sink;
  RateGuard guard;
};

class Receiver {
 public:
  explicit Receiver(const Options& options) : options_(options) {}

  // Serves senders until a stop is requested.
  void Run(int listenFd) {
    while (!stopRequested) {
      pollfd waits[2] = {{listenFd, POLLIN, 0}, {current_ ? current_->fd : -1, POLLIN, 0}};
      if (poll(waits, 2, 1000) < 0 && errno != EINTR) Fail(1, std::string("poll: ") + strerror(errno));
      if (stopRequested) break;
      if (current_ && waits[1].revents != 0) ReceiveSome();
      if ((waits[0].revents & POLLIN) != 0) Accept(listenFd);
      if (current_) current_->sink.Checkpoint(std::chrono::steady_clock::now());
    }
    if (current_) End("");
  }

 private:
  void Accept(int listenFd) {
    sockaddr_storage peer = {};
    socklen_t peerLength = sizeof peer;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!options_.allowed.Allows(peer)) {
      Note("refused " + PeerName(peer) + ": not an allowed sender");
      close(fd);
      return;
    }
    if (current_) End(" (closed: a new sender took over)");
    current_ = std::make_unique<Connection>(fd, ++connections_, PeerName(peer));
    if (!options_.out.empty()) StartRecording(*current_);
  }

  // The first free file name from the last one used on, or with --overwrite
  // the connection's own.
  void StartRecording(Connection& connection) {
    const StreamSink::Settings settings = {options_.raw, options_.overwrite, options_.minFreeBytes};
    if (options_.overwrite) nextFile_ = connection.number;
    const std::string wanted = NumberedPath(options_.out, nextFile_);
    for (;;) {
      const std::string path = NumberedPath(options_.out, nextFile_++);
      std::string error;
      const StreamSink::Created created = connection.sink.Create(path, settings, &error);
      if (created == StreamSink::Created::kExists) continue;
      if (created == StreamSink::Created::kFailed) {
        Note(error + "; connection " + std::to_string(connection.number) + " is not recorded");
        return;
      }
      if (path != wanted) Note(wanted + " is taken: recording to " + path);
      connection.path = path;
      return;
    }
  }

  void ReceiveSome() {
    Connection& connection = *current_;
    const ssize_t n = recv(connection.fd, buffer_, sizeof buffer_, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      End("");
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    connection.stats.Add(buffer_, static_cast<size_t>(n), now);
    if (connection.guard.TooFast(connection.stats.bytes(), now)) {
      End(" (closed: far faster than orlune sends)");
      return;
    }
    if (connection.sink.recording() && !connection.sink.Write(buffer_, static_cast<size_t>(n))) {
      Note("stopped recording connection " + std::to_string(connection.number) + " to " +
           connection.path + " after " + std::to_string(connection.sink.bytesWritten()) +
           " bytes: " + connection.sink.stopReason());
    }
  }

  // Completes the current connection's file and prints its line.
  void End(const std::string& how) {
    Connection& connection = *current_;
    std::string written;
    if (!connection.path.empty()) {
      if (!connection.sink.Close()) Note("cannot complete " + connection.path);
      written = ", written to " + connection.path;
      if (!connection.sink.stopReason().empty()) written += " until recording stopped";
    }
    printf("Connection %d from %s: %s%s%s\n", connection.number, connection.peer.c_str(),
           connection.stats.Summary().c_str(), written.c_str(), how.c_str());
    fflush(stdout);
    current_.reset();
  }

  const Options& options_;
  std::unique_ptr<Connection> current_;
  int connections_ = 0;
  int nextFile_ = 1;
  uint8_t buffer_[65536];
};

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
  stop.sa_handler = RequestStop;  // no SA_RESTART: a blocked poll returns
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write instead

  const int listenFd = Listen(options);
  printf("Listening on %s port %d\n", options.bind.c_str(), options.port);
  fflush(stdout);
  Receiver(options).Run(listenFd);
  close(listenFd);
  return 0;
}
