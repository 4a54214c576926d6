// tavrin: the receiving end of orlune's stream. Listens for TCP connections
// and records every sender at once, one thread polling them all. A new
// connection from a sender's address takes over from that address's earlier
// one (whose connection may be dead without anyone having said so) once its
// first bytes arrive, so that an orlune that reconnects is never kept waiting
// and a probe that sends nothing disturbs nobody. It writes each connection's
// stream to a file of its own, made when its first bytes arrive, and prints a
// line per connection with what it received. It never sends anything.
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
#include <vector>

#include "sender_checks.h"
#include "stream_sink.h"
#include "stream_stats.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

constexpr int kListenQueue = 8;
constexpr uint64_t kDefaultMinFreeBytes = 256ull << 20;
constexpr int kDefaultMaxSenders = 16;
constexpr int kMostSenders = 1000;
// A connection that has sent nothing for this long is no sender.
constexpr auto kSilentConnectionTimeout = std::chrono::seconds(10);

struct Options {
  int port = 8265;
  std::string bind = "::";
  std::string out;
  bool raw = false;
  bool overwrite = false;
  uint64_t minFreeBytes = kDefaultMinFreeBytes;
  int maxSenders = kDefaultMaxSenders;
  AllowList allowed;
};

const char kHelp[] =
    "Usage: tavrin [--port PORT] [--bind ADDRESS] [--allow ADDRESS[/PREFIX]]...\n"
    "              [--max-senders N] [--out FILE [--raw] [--overwrite] [--min-free SIZE]]\n"
    "Receives orlune's audio stream: raw 32-bit stereo frames at 44,100 Hz.\n"
    "Every sender at once; a new connection from a sender's address takes over\n"
    "from its earlier one once its first bytes arrive.\n"
    "  --port PORT      TCP port to listen on (default 8265)\n"
    "  --bind ADDRESS   address to listen on (default :: , every address, IPv4 too)\n"
    "  --allow ADDRESS[/PREFIX]\n"
    "                   accept senders only from this address or network; repeat it\n"
    "                   for more (default: everyone)\n"
    "  --max-senders N  record at most N senders at once; more are refused (default 16)\n"
    "  --out FILE       write each sender's connection to a file of its own: FILE, then\n"
    "                   FILE-2, FILE-3, ..., skipping names already taken; WAVE (RF64 past\n"
    "                   4 GiB) of 32-bit float stereo at 44,100 Hz, kept playable\n"
    "                   up to the last second\n"
    "  --raw            write the received bytes without a header\n"
    "  --overwrite      replace files already there instead of skipping their names, once\n"
    "                   the new recording's first data is on disk\n"
    "  --min-free SIZE  stop recording before the disk has less than SIZE free\n"
    "                   (bytes, or with K, M or G; default 256M; 0: until it is full)\n"
    "A sender much faster than 352,800 bytes a second is not an orlune: it is closed.\n"
    "Ends on Ctrl+C or SIGTERM, after completing the file being written.\n";

[[noreturn]] void Fail(int status, const std::string& message) {
  fprintf(stderr, "tavrin: %s\n", message.c_str());
  exit(status);
}

void Note(const std::string& message) { fprintf(stderr, "tavrin: %s\n", message.c_str()); }

// A whole number from `least` to `most`, digits only.
bool ParseCount(const char* text, int least, int most, int* value) {
  return ParseDecimal(text, most, value) && *value >= least;
}

// A size in bytes, digits only, with an optional K, M or G (powers of 1024).
bool ParseSize(const std::string& text, uint64_t* bytes) {
  int shift = 0;
  std::string digits = text;
  const char unit = text.empty() ? '\0' : text.back();
  if (unit == 'K' || unit == 'k') shift = 10;
  if (unit == 'M' || unit == 'm') shift = 20;
  if (unit == 'G' || unit == 'g') shift = 30;
  if (shift != 0) digits.pop_back();
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9' || value > (~0ull >> shift) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(digit - '0');
  }
  if (value > (~0ull >> shift)) return false;
  *bytes = value << shift;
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
      if (!ParseCount(argv[++i], 1, 65535, &options.port)) {
        Fail(2, std::string("bad port '") + argv[i] + "'");
      }
    } else if (arg == "--bind" && hasValue) {
      options.bind = argv[++i];
    } else if (arg == "--allow" && hasValue) {
      if (!options.allowed.Add(argv[++i])) {
        Fail(2, std::string("bad address to allow '") + argv[i] + "'");
      }
    } else if (arg == "--max-senders" && hasValue) {
      if (!ParseCount(argv[++i], 1, kMostSenders, &options.maxSenders)) {
        Fail(2, std::string("bad number of senders '") + argv[i] + "'");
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

// A sender's address as text, without its port.
std::string SenderAddress(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  }
  return text;
}

std::string PeerName(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return "[" + SenderAddress(peer) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
  return SenderAddress(peer) + ":" + std::to_string(ntohs(v4->sin_port));
}

using Clock = std::chrono::steady_clock;

// One connection: waiting for its first bytes, or a sender being received.
struct Connection {
  Connection(int socket, int n, const sockaddr_storage& peerAddress, Clock::time_point now)
      : fd(socket),
        number(n),
        address(SenderAddress(peerAddress)),
        peer(PeerName(peerAddress)),
        accepted(now),
        guard(now) {}
  ~Connection() { close(fd); }

  const int fd;
  const int number;
  const std::string address;
  const std::string peer;
  const Clock::time_point accepted;
  bool sending = false;  // its first bytes have arrived
  std::string path;      // empty when nothing is recorded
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
      std::vector<pollfd> waits = {{listenFd, POLLIN, 0}};
      for (const auto& connection : connections_) waits.push_back({connection->fd, POLLIN, 0});
      if (poll(waits.data(), waits.size(), 1000) < 0 && errno != EINTR) {
        Fail(1, std::string("poll: ") + strerror(errno));
      }
      if (stopRequested) break;
      // By number: receiving from one may end another.
      std::vector<int> ready;
      for (size_t i = 1; i < waits.size(); ++i) {
        if (waits[i].revents != 0) ready.push_back(connections_[i - 1]->number);
      }
      for (const int number : ready) {
        if (Connection* connection = Find(number)) ReceiveSome(*connection);
      }
      if ((waits[0].revents & POLLIN) != 0) Accept(listenFd);
      Tend(Clock::now());
    }
    while (!connections_.empty()) End(*connections_.front(), "");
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
    if (CountSending(false) >= static_cast<size_t>(options_.maxSenders)) {
      Note("refused " + PeerName(peer) + ": " + std::to_string(options_.maxSenders) +
           " connections have sent nothing yet");
      close(fd);
      return;
    }
    connections_.push_back(std::make_unique<Connection>(fd, ++connectionsAccepted_, peer, Clock::now()));
  }

  // A connection's first bytes make it a sender: it takes over from its
  // address's earlier one, or is refused past the limit.
  bool BecomeSender(Connection& connection) {
    Connection* earlier = nullptr;
    for (const auto& other : connections_) {
      if (other->sending && other->address == connection.address) earlier = other.get();
    }
    if (earlier != nullptr) {
      End(*earlier, " (closed: a new sender took over)");
    } else if (CountSending(true) >= static_cast<size_t>(options_.maxSenders)) {
      Note("refused " + connection.peer + ": " + std::to_string(options_.maxSenders) +
           " senders are being recorded already");
      Drop(connection);
      return false;
    }
    connection.sending = true;
    if (!options_.out.empty()) StartRecording(connection);
    return true;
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

  void ReceiveSome(Connection& connection) {
    const ssize_t n = recv(connection.fd, buffer_, sizeof buffer_, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      End(connection, "");
      return;
    }
    if (!connection.sending && !BecomeSender(connection)) return;
    const auto now = Clock::now();
    connection.stats.Add(buffer_, static_cast<size_t>(n), now);
    if (connection.guard.TooFast(connection.stats.bytes(), now)) {
      End(connection, " (closed: far faster than orlune sends)");
      return;
    }
    if (connection.sink.recording() && !connection.sink.Write(buffer_, static_cast<size_t>(n))) {
      Note("stopped recording connection " + std::to_string(connection.number) + " to " +
           connection.path + " after " + std::to_string(connection.sink.bytesWritten()) +
           " bytes: " + connection.sink.stopReason());
    }
  }

  // Keeps each file's header current, and lets go of connections that never
  // sent anything.
  void Tend(Clock::time_point now) {
    std::vector<int> silent;
    for (const auto& connection : connections_) {
      connection->sink.Checkpoint(now);
      if (!connection->sending && now - connection->accepted > kSilentConnectionTimeout) {
        silent.push_back(connection->number);
      }
    }
    for (const int number : silent) End(*Find(number), " (closed: sent nothing)");
  }

  // Completes the connection's file and prints its line.
  void End(Connection& connection, const std::string& how) {
    std::string written;
    if (!connection.path.empty()) {
      if (!connection.sink.Close()) Note("cannot complete " + connection.path);
      written = ", written to " + connection.path;
      if (!connection.sink.stopReason().empty()) written += " until recording stopped";
    }
    printf("Connection %d from %s: %s%s%s\n", connection.number, connection.peer.c_str(),
           connection.stats.Summary().c_str(), written.c_str(), how.c_str());
    fflush(stdout);
    Drop(connection);
  }

  void Drop(Connection& connection) {
    for (auto at = connections_.begin(); at != connections_.end(); ++at) {
      if (at->get() == &connection) {
        connections_.erase(at);
        return;
      }
    }
  }

  Connection* Find(int number) const {
    for (const auto& connection : connections_) {
      if (connection->number == number) return connection.get();
    }
    return nullptr;
  }

  size_t CountSending(bool sending) const {
    size_t count = 0;
    for (const auto& connection : connections_) count += connection->sending == sending ? 1 : 0;
    return count;
  }

  const Options& options_;
  std::vector<std::unique_ptr<Connection>> connections_;
  int connectionsAccepted_ = 0;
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
