// The page's player as a WebAssembly module, for its audio worklet
// (page/worklet.js): BrowserPlayer behind a C interface. The worklet gives
// the module its clock (the frames its context has rendered, as the
// monotonic clock) and a place to write to standard error; nothing else.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrin/common/stream_format.h"
#include "tavrin/web/browser_player.h"

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

BrowserPlayer* player = nullptr;
std::vector<uint8_t> handed;
std::vector<float> rendered;

BrowserPlayer::Clock::time_point Now() { return BrowserPlayer::Clock::now(); }

}  // namespace

// A new player for tavrin's settings; any before goes.
EXPORT(tavrin_start) void Start(int followLink, int latencyMs) {
  PlaySettings settings;
  settings.followLink = followLink != 0;
  settings.latencyMs = latencyMs;
  delete player;
  player = new BrowserPlayer(settings);
}

// Where the worklet writes the next `bytes` it hands over.
EXPORT(tavrin_hand_buffer) uint8_t* HandBuffer(size_t bytes) {
  handed.resize(bytes);
  return handed.data();
}

EXPORT(tavrin_output_holds) void OutputHolds(double seconds) { player->OutputHolds(seconds); }

// The hand buffer holds the sender's address.
EXPORT(tavrin_begin) void Begin(uint32_t sender) {
  player->Begin(sender, std::string(handed.begin(), handed.end()), Now());
}

// The hand buffer holds the sender's bytes.
EXPORT(tavrin_hand) void Hand(uint32_t sender) {
  player->Hand(sender, handed.data(), handed.size(), Now());
}

EXPORT(tavrin_end) void End(uint32_t sender) { player->End(sender, Now()); }

EXPORT(tavrin_end_all) void EndAll() { player->EndAll(Now()); }

// `frames` frames, interleaved, at what it returns.
EXPORT(tavrin_render) float* Render(size_t frames) {
  rendered.resize(frames * kStreamChannels);
  player->Render(rendered.data(), frames, Now());
  return rendered.data();
}

EXPORT(tavrin_latency_ms) double LatencyMs() { return player->latencySeconds() * 1000; }

EXPORT(tavrin_gaps) double Gaps() { return static_cast<double>(player->gaps()); }
