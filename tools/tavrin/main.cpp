// tavrin: the receiving end of orlune's stream. Listens for TCP connections
// and records every sender at once (receiver.h), each to a file of its own
// made once its first whole frame arrives, and prints a line per connection
// with what it received. It never sends anything.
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

#include "note.h"
#include "player.h"
#include "receiver.h"

namespace {

// Set by the signal handler and read by ordinary code: sig_atomic_t makes the store indivisible,
// and volatile makes each read look at memory again.
volatile sig_atomic_t stopRequested = 0;

// Does no more than store the flag, because printing or closing files inside a handler could
// interrupt the same library call halfway.
void RequestStop(int) { stopRequested = 1; }

// Connections the kernel may hold until they are accepted. How many are recorded at once is a
// separate limit, options.maxSenders.
constexpr int kListenQueue = 8;
constexpr int kMostSenders = 1000;
// The latency bounds also stand as plain text in kHelp and in the "bad latency" message, so a
// change here has to be made there too.
constexpr int kLeastLatencyMs = 15;
constexpr int kMostLatencyMs = 2000;

// The defaults quoted here are text only. ParseOptions sets none itself, so they have to be kept
// in step with the initial values of Options. The rate is 44,100 frames of 8 bytes, or 352,800
// bytes a second.
const char kHelp[] =
    "Usage: tavrin [--port PORT] [--bind ADDRESS] [--allow ADDRESS[/PREFIX]]...\n"
    "              [--max-senders N] [--out FILE [--raw] [--overwrite] [--min-free SIZE]]\n"
    "              [--play [--sink NAME] [--latency MS]]\n"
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
    "                   a second of the new recording is on disk\n"
    "  --min-free SIZE  stop recording before the disk has less than SIZE free\n"
    "                   (bytes, or with K, M or G; default 256M; 0: until it is full)\n"
    "  --play           play every sender live on this machine's sound server, each\n"
    "                   as a stream of its own named after its address (\"orlune from\n"
    "                   ADDRESS\"); with --out, it records too\n"
    "  --sink NAME      play to this sink (default: the server's default sink)\n"
    "  --latency MS     hold playback this far behind the stream's arrival, 15 to 2000\n"
    "                   (default 30, for a wired network; a Wi-Fi link wants more)\n"
    "A sender much faster than 352,800 bytes a second is not an orlune: it is closed.\n"
    "Ends on Ctrl+C or SIGTERM, after completing the file being written.\n";

// Status 2 means a bad command line, 1 a system call or playback that failed. Being noreturn, it
// lets callers carry on below as if the check had passed.
[[noreturn]] void Fail(int status, const std::string& message) {
  Note(message);
  exit(status);
}

// A whole number from `least` to `most`, digits only.
bool ParseCount(const char* text, int least, int most, int* value) {
  // The lower bound is tested second because *value means nothing until ParseDecimal has
  // succeeded.
  return ParseDecimal(text, most, value) && *value >= least;
}

// A size in bytes, digits only, with an optional K, M or G (powers of 1024).
bool ParseSize(const std::string& text, uint64_t* bytes) {
  // Stays 0 for plain bytes, so it also tells whether there is a unit letter to strip.
  int shift = 0;
  std::string digits = text;
  const char unit = text.empty() ? '\0' : text.back();
  if (unit == 'K' || unit == 'k') shift = 10;
  if (unit == 'M' || unit == 'm') shift = 20;
  if (unit == 'G' || unit == 'g') shift = 30;
  if (shift != 0) digits.pop_back();
  // Catches an empty text as well as a unit with no number, such as "M".
  if (digits.empty()) return false;
  // The largest count that can still be shifted without losing bits: 17,179,869,183 for G.
  const uint64_t most = ~0ull >> shift;
  uint64_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return false;
    const auto digitValue = static_cast<uint64_t>(digit - '0');
    // Tests before multiplying, so value * 10 + digitValue can't pass `most`. With G,
    // 1,717,986,918 may be followed by a 3, since (most - 3) / 10 is that same number, but not by
    // a 4, where the quotient is one less.
    if (value > (most - digitValue) / 10) return false;
    value = value * 10 + digitValue;
  }
  *bytes = value << shift;
  return true;
}

// Goes through the arguments once, left to right. A repeated option replaces its earlier value,
// except --allow, where each address is added. Any error ends the program, so a returned Options
// has passed every check here.
Options ParseOptions(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that lacks its value matches no branch and falls to the last else, hence "unknown
    // or incomplete" there.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      fputs(kHelp, stdout);
      exit(0);
    } else if (arg == "--port" && hasValue) {
      // The increment steps onto the value, so argv[i] in the message below is the rejected text
      // and the loop goes on after it.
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
    } else if (arg == "--play") {
      options.play = true;
    } else if (arg == "--sink" && hasValue) {
      options.sink = argv[++i];
    } else if (arg == "--latency" && hasValue) {
      if (!ParseCount(argv[++i], kLeastLatencyMs, kMostLatencyMs, &options.latencyMs)) {
        Fail(2, std::string("bad latency '") + argv[i] + "' (15 to 2000 ms)");
      }
    } else if (arg == "--min-free" && hasValue) {
      if (!ParseSize(argv[++i], &options.minFreeBytes)) {
        Fail(2, std::string("bad size '") + argv[i] + "'");
      }
    } else {
      Fail(2, "unknown or incomplete option '" + arg + "' (see --help)");
    }
  }
  // Combinations are checked after the loop so that the order of the options doesn't matter.
  if (options.raw && options.out.empty()) Fail(2, "--raw needs --out FILE");
  if (!options.play && !options.sink.empty()) Fail(2, "--sink needs --play");
  return options;
}

// A listening socket on the address: an IPv6 one takes IPv4 clients too.
int Listen(const Options& options) {
  // Large enough for either family; v6 and v4 are two views of these same bytes, and zeroing
  // leaves the fields not set below at 0.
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
  // Lets a restarted tavrin bind while connections of the previous run still linger in TIME_WAIT.
  // Like the next option, it has to be set before bind.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Set explicitly because the system's default may be IPv6 only, and then "::" would not take
  // IPv4 clients.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, kListenQueue) != 0) {
    Fail(1, "cannot listen on " + options.bind + " port " + std::to_string(options.port) + ": " +
                strerror(errno));
  }
  return fd;
}

// Finds an unwritable folder at startup, not when the first sender's file is due. The slash is
// kept, so "/a.wav" tests "/", while "a.wav" tests ".".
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
  // Writing to a closed pipe, such as a stdout whose reader has gone, then fails with EPIPE and
  // doesn't kill the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write instead

  // Connections that arrive while playback is starting wait in the listen queue.
  const int listenFd = Listen(options);
  std::unique_ptr<Player> player;
  if (options.play) {
    player = std::make_unique<Player>(PlaySettings{options.sink, options.latencyMs});
    if (!player->Start()) Fail(1, "cannot start playback");
  }
  printf("Listening on %s port %d\n", options.bind.c_str(), options.port);
  // A stdout that is a pipe or a file is buffered in full, so without this the line could stay
  // unseen while the receiver runs.
  fflush(stdout);
  // The Receiver is a temporary, destroyed at the end of this statement and so before the player
  // whose feeds it points to. Without --play that pointer is null.
  Receiver(options, stopRequested, player != nullptr ? &player->feeds() : nullptr).Run(listenFd);
  close(listenFd);
  return 0;
}
