/*
 * Turns the command line into an Options value or ends the process. ParseOptions walks the
 * arguments once and stores each value in the part of Options it concerns: receiving, recording or
 * playback. ParseCount and ParseSize check the numbers, and a bad argument goes to Fail, which
 * prints a note and exits, so the caller has no error result to handle. Rules that tie two options
 * together are checked after the walk.
 */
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
    "                   (default 30, for a wired network; a Wi-Fi link wants more);\n"
    "                   a sink's own latency (Bluetooth, say) comes on top\n"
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

}  // namespace

// Since it does not return, callers need no return or else after it. A bad command line exits with
// status 2.
[[noreturn]] void Fail(int status, const std::string& message) {
  Note(message);
  exit(status);
}

Options ParseOptions(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that lacks its value matches none of the branches asking for one and ends in the
    // last branch as incomplete. The next argument is taken as the value whatever it looks like:
    // "--out --play" names a file "--play".
    const bool hasValue = i + 1 < argc;
    // Ends at once with status 0, so arguments after it are not checked, though a bad one before
    // it has already failed.
    if (arg == "--help" || arg == "-h") {
      fputs(kHelp, stdout);
      exit(0);
    } else if (arg == "--port" && hasValue) {
      // The increment steps over the value so that the loop does not read it as an option; argv[i]
      // in the message is then that value.
      if (!ParseCount(argv[++i], 1, 65535, &options.port)) {
        Fail(2, std::string("bad port '") + argv[i] + "'");
      }
    } else if (arg == "--bind" && hasValue) {
      options.bind = argv[++i];
    } else if (arg == "--allow" && hasValue) {
      // Adds to the list, so each --allow counts. For the other options that take a value, the
      // last one given wins.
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
      if (!ParseCount(argv[++i], kLeastLatencyMs, kMostLatencyMs, &options.playback.latencyMs)) {
        Fail(2, std::string("bad latency '") + argv[i] + "' (15 to 2000 ms)");
      }
    } else if (arg == "--min-free" && hasValue) {
      if (!ParseSize(argv[++i], &options.receiving.recording.minFreeBytes)) {
        Fail(2, std::string("bad size '") + argv[i] + "'");
      }
    } else {
      Fail(2, "unknown or incomplete option '" + arg + "' (see --help)");
    }
  }
  // Checked after the loop so that the order of the options does not matter: --raw may come before
  // --out.
  if (options.receiving.recording.raw && options.receiving.out.empty()) {
    Fail(2, "--raw needs --out FILE");
  }
  if (!options.play && !options.playback.sink.empty()) Fail(2, "--sink needs --play");
  return options;
}
