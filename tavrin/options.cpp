#include "options.h"

#include <cstdio>
#include <cstdlib>

#include "tavrin/common/note.h"

namespace {

constexpr int kMostSenders = 1000;
// The latency limits also appear as plain text in kHelp and in the "bad latency" message; change
// all three together.
constexpr int kLeastLatencyMs = 15;
constexpr int kMostLatencyMs = 2000;

const char kHelp[] =
    "Usage: tavrin [--port PORT] [--bind ADDRESS] [--allow ADDRESS[/PREFIX]]...\n"
    "              [--max-senders N] [--out FILE [--raw] [--overwrite] [--min-free SIZE]]\n"
    "              [--play [--sink NAME]] [--latency auto|MS]\n"
    "              [--web [[ADDRESS:]PORT] [--web-key FILE] [--web-ports LOW-HIGH]\n"
    "               [--web-stun stun:HOST:PORT]]\n"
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
    "  --latency auto   hold playback as little behind the stream's arrival as the\n"
    "                   link lets it play without gaps (the default): from 30 ms,\n"
    "                   rising at once when the link holds audio back longer, up to\n"
    "                   1000 ms, and coming back down slowly once it has been calm\n"
    "  --latency MS     hold it this far behind always, 15 to 2000 (for a fixed offset\n"
    "                   against a picture, say); a sink's own latency (Bluetooth,\n"
    "                   say) comes on top of either (a browser holds what it plays\n"
    "                   by its own jitter buffer)\n"
    "  --web [[ADDRESS:]PORT]\n"
    "                   serve a page that plays every sender live in a web browser, at\n"
    "                   this address and port (default: every address, port 8266); it\n"
    "                   prints the page's address for each address of this machine:\n"
    "                   \"Listen in a browser: http://ADDRESS:PORT/?key=KEY\"; --allow\n"
    "                   applies to browsers too. Browsers hear each sender over WebRTC:\n"
    "                   the page over TCP, the sound over UDP\n"
    "  --web-key FILE   the key a browser must show: the first line of FILE, made with\n"
    "                   a new random key when there is no such file (default: a new\n"
    "                   random key at each start)\n"
    "  --web-ports LOW-HIGH\n"
    "                   the UDP ports the browsers' sound uses, for a firewall (default:\n"
    "                   any the system gives)\n"
    "  --web-stun stun:HOST:PORT\n"
    "                   a STUN server, for browsers across a NAT (default: none, as a\n"
    "                   LAN needs none)\n"
    "A sender much faster than 352,800 bytes a second is not an orlune: it is closed.\n"
    "Ends on Ctrl+C or SIGTERM, after completing the file being written.\n";

// A whole number from `least` to `most`, digits only.
bool ParseCount(const char* text, int least, int most, int* value) {
  // The lower limit is tested only once ParseDecimal has succeeded. A number below it has been
  // parsed by then, so value must not be used when this returns false.
  return ParseDecimal(text, most, value) && *value >= least;
}

// A size in bytes, digits only, with an optional K, M or G (powers of 1024).
bool ParseSize(const std::string& text, uint64_t* bytes) {
  // The unit as a power of two: "256M" gives 256 shifted left by 20, which is 268,435,456 bytes.
  // Without a unit the shift stays 0 and all the characters must be digits.
  int shift = 0;
  std::string digits = text;
  // back() may not be called on an empty string, hence the stand-by character.
  const char unit = text.empty() ? '\0' : text.back();
  if (unit == 'K' || unit == 'k') shift = 10;
  if (unit == 'M' || unit == 'm') shift = 20;
  if (unit == 'G' || unit == 'g') shift = 30;
  if (shift != 0) digits.pop_back();
  // Catches both an empty text and a unit on its own, such as "K".
  if (digits.empty()) return false;
  // The largest number that can still be shifted without losing its top bits: 17,179,869,183 for
  // G.
  const uint64_t most = ~0ull >> shift;
  uint64_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return false;
    const auto digitValue = static_cast<uint64_t>(digit - '0');
    // Tests value * 10 + digitValue against most without computing it, as that could overflow.
    // With G and value 1,717,986,918, a next digit of 3 is accepted and a 4 is refused.
    if (value > (most - digitValue) / 10) return false;
    value = value * 10 + digitValue;
  }
  *bytes = value << shift;
  return true;
}

// "LOW-HIGH": UDP ports, LOW at most HIGH.
bool ParsePortRange(const std::string& text, WebRtcSettings* webrtc) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  return ParseCount(text.substr(0, dash).c_str(), 1, 65535, &webrtc->lowestPort) &&
         ParseCount(text.substr(dash + 1).c_str(), 1, 65535, &webrtc->highestPort) &&
         webrtc->lowestPort <= webrtc->highestPort;
}

// "stun:HOST:PORT" (or GStreamer's "stun://HOST:PORT"): a name or an
// address, and a port.
bool ParseStunServer(const std::string& text, WebRtcSettings* webrtc) {
  if (text.rfind("stun:", 0) != 0) return false;
  std::string server = text.substr(5);
  if (server.rfind("//", 0) == 0) server = server.substr(2);
  const size_t colon = server.rfind(':');
  int port = 0;
  if (colon == std::string::npos || colon == 0 ||
      !ParseCount(server.substr(colon + 1).c_str(), 1, 65535, &port) ||
      server.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") !=
          std::string::npos) {
    return false;
  }
  webrtc->stunServer = "stun://" + server;
  return true;
}

// "[ADDRESS:]PORT": an IPv6 address in brackets ("[::1]:8266").
bool ParseWebAddress(const std::string& text, WebSettings* web) {
  const size_t colon = text.rfind(':');
  std::string port = text;
  if (colon != std::string::npos) {
    std::string address = text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    }
    if (address.empty()) return false;
    web->bind = address;
    port = text.substr(colon + 1);
  }
  // Port 0: any free one, which the printed address names.
  return ParseCount(port.c_str(), 0, 65535, &web->port);
}

}  // namespace

// Since it does not return, callers need no return or else after it. A bad command line exits with
// status 2.
[[noreturn]] void Fail(int status, const std::string& message) {
  Note(message);
  exit(status);
}

Options ParseOptions(int argc, char* argv[]) {
  Options options;
  std::string webOnly;  // an option given that needs --web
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
      if (!options.receiving.allowed.Add(argv[++i])) {
        Fail(2, std::string("bad address to allow '") + argv[i] + "'");
      }
    } else if (arg == "--max-senders" && hasValue) {
      if (!ParseCount(argv[++i], 1, kMostSenders, &options.receiving.maxSenders)) {
        Fail(2, std::string("bad number of senders '") + argv[i] + "'");
      }
    } else if (arg == "--out" && hasValue) {
      options.receiving.out = argv[++i];
    } else if (arg == "--raw") {
      options.receiving.recording.raw = true;
    } else if (arg == "--overwrite") {
      options.receiving.recording.overwrite = true;
    } else if (arg == "--play") {
      options.play = true;
    } else if (arg == "--sink" && hasValue) {
      options.playback.sink = argv[++i];
    } else if (arg == "--latency" && hasValue) {
      const std::string latency = argv[++i];
      options.playback.followLink = latency == "auto";
      if (options.playback.followLink) options.playback.latencyMs = PlaySettings().latencyMs;
      if (!options.playback.followLink &&
          !ParseCount(argv[i], kLeastLatencyMs, kMostLatencyMs, &options.playback.latencyMs)) {
        Fail(2, "bad latency '" + latency + "' (auto, or 15 to 2000 ms)");
      }
    } else if (arg == "--web") {
      options.web = true;
      if (hasValue && std::string(argv[i + 1]).rfind("--", 0) != 0 &&
          !ParseWebAddress(argv[++i], &options.webSettings)) {
        Fail(2, std::string("bad web address '") + argv[i] + "' ([ADDRESS:]PORT)");
      }
    } else if (arg == "--web-key" && hasValue) {
      options.webKeyFile = argv[++i];
    } else if (arg == "--web-ports" && hasValue) {
      webOnly = arg;
      if (!ParsePortRange(argv[++i], &options.webSettings.webrtc)) {
        Fail(2, std::string("bad ports '") + argv[i] + "' (LOW-HIGH)");
      }
    } else if (arg == "--web-stun" && hasValue) {
      webOnly = arg;
      if (!ParseStunServer(argv[++i], &options.webSettings.webrtc)) {
        Fail(2, std::string("bad STUN server '") + argv[i] + "' (stun:HOST:PORT)");
      }
    } else if (arg == "--min-free" && hasValue) {
      if (!ParseSize(argv[++i], &options.receiving.recording.minFreeBytes)) {
        Fail(2, std::string("bad size '") + argv[i] + "'");
      }
    } else {
      Fail(2, "unknown or incomplete option '" + arg + "' (see --help)");
    }
  }
  if (options.receiving.recording.raw && options.receiving.out.empty()) {
    Fail(2, "--raw needs --out FILE");
  }
  if (!options.play && !options.playback.sink.empty()) Fail(2, "--sink needs --play");
  if (!options.web && !options.webKeyFile.empty()) Fail(2, "--web-key needs --web");
  if (!options.web && !webOnly.empty()) Fail(2, webOnly + " needs --web");
  return options;
}
