// A private sound server for tests (scripts/sound-server): a null sink as the
// default sink, reached through a socket in a temporary folder. PulseAudio,
// or PipeWire when ORLUNE_SOUND_SERVER_KIND is "pipewire". The test
// process's environment points libpulse and the tools at it, so nothing
// reaches the user's own sound server or speakers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

class SoundServer {
 public:
  // A null sink of `channels` channels at `sampleRate` samples per second.
  explicit SoundServer(int sampleRate = 44100, int channels = 2);
  ~SoundServer();

  // Starts the daemon and waits until it answers; false if it did not.
  // PulseAudio then suspends a sink `suspendOnIdleSeconds` after its last
  // player ends, when that is set.
  bool Start(int suspendOnIdleSeconds = 0);
  void Stop();
  const std::string& folder() const { return folder_; }
  // The daemon's process id (PipeWire's PulseAudio server), while it runs.
  pid_t daemonPid() const { return daemonPid_; }

 private:
  int sampleRate_;
  int channels_;
  std::string folder_;
  std::unique_ptr<ChildProcess> server_;
  pid_t daemonPid_ = -1;
};

// The player's buffer. It outlasts the stalls of a machine loaded by the rest
// of the suite (a browser starting, a sanitizer's build of tavrin): with 20 ms
// the players ran dry for 5 to 90 ms at a time there, and the sink played
// silence in the tone.
constexpr int kPlayerLatencyMs = 500;

// Plays `seconds` of a `frequency` Hz sine at `amplitude` on both channels
// into `sink` (the default sink when empty), through pacat, after a tenth of
// a second of silence.
std::unique_ptr<ChildProcess> PlayTone(const std::string& folder, double frequency,
                                       double amplitude, double seconds,
                                       const std::string& sink = "");

// Plays `seconds` of a signal in which every frame is distinct: frame c
// (counting from 1) has left = c / kCountingSignalScale and right = -left,
// exact in 32-bit float, so a receiver can tell every lost or torn frame.
constexpr float kCountingSignalScale = 16777216.0f;  // 2^24
// Its player holds a second: it never runs dry, and whatever a test sees
// missing from it was lost past the sound server.
std::unique_ptr<ChildProcess> PlayCountingSignal(const std::string& folder, double seconds);

// A command run through stdbuf so that its standard output is line-buffered,
// as on a console.
std::vector<std::string> LineBuffered(std::vector<std::string> command);
