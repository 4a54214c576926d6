#include "sound_server.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iostream>

SoundServer::SoundServer(int sampleRate, int channels)
    : sampleRate_(sampleRate), channels_(channels) {
  char folder[] = "/tmp/orlune-sound-XXXXXX";
  if (mkdtemp(folder) != nullptr) folder_ = folder;
  setenv("HOME", folder_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + folder_ + "/native").c_str(), 1);
}

SoundServer::~SoundServer() {
  Stop();
  if (!folder_.empty()) system(("rm -rf " + folder_).c_str());
}

bool SoundServer::Start(int suspendOnIdleSeconds) {
  std::vector<std::string> command = {ORLUNE_SOUND_SERVER, folder_, "--rate",
                                     std::to_string(sampleRate_), "--channels",
                                     std::to_string(channels_)};
  if (suspendOnIdleSeconds > 0) {
    command.insert(command.end(), {"--suspend-on-idle", std::to_string(suspendOnIdleSeconds)});
  }
  const char* kind = getenv("ORLUNE_SOUND_SERVER_KIND");
  if (kind != nullptr && std::string(kind) == "pipewire") command.push_back("--pipewire");
  server_ = std::make_unique<ChildProcess>(command);
  // The script gives up after 40 s and says why; this waits past that.
  if (!server_->WaitForOut("\nPID=", 60000)) {
    std::cerr << server_->output().err;  // the script's account of the start
    return false;
  }
  const std::string& out = server_->output().out;
  const size_t at = out.find("SERVER_PID=");
  daemonPid_ = at == std::string::npos ? -1 : std::stoi(out.substr(at + 11));
  return true;
}

void SoundServer::Stop() {
  if (server_ == nullptr) return;
  if (daemonPid_ > 0 && kill(daemonPid_, 0) != 0) {
    std::cerr << "the sound server (pid " << daemonPid_ << ") had ended before its stop; its log ends:\n";
    system(("tail -n 30 " + folder_ + "/server.log >&2").c_str());
  }
  server_->Signal(SIGTERM);
  server_->Finish(5000);
  server_.reset();
  daemonPid_ = -1;
}

namespace {

// Plays interleaved stereo float samples into `sink` (the default when
// empty), through pacat.
// Into the server in `folder`, whichever the test's environment points at.
std::unique_ptr<ChildProcess> PlayFrames(const std::string& folder, const std::string& name,
                                         const std::vector<float>& samples,
                                         const std::string& sink, int latencyMs) {
  const std::string path = folder + "/" + name;
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
  file.close();
  std::vector<std::string> command = {"/usr/bin/env", "PULSE_SERVER=unix:" + folder + "/native",
                                      "/usr/bin/pacat", "--playback",
                                      "--latency-msec=" + std::to_string(latencyMs),
                                      "--format=float32le", "--rate=44100", "--channels=2"};
  if (!sink.empty()) command.push_back("--device=" + sink);
  command.push_back(path);
  return std::make_unique<ChildProcess>(command);
}

}  // namespace

std::unique_ptr<ChildProcess> PlayTone(const std::string& folder, double frequency,
                                       double amplitude, double seconds, const std::string& sink) {
  // A new stream's first milliseconds are mixed into what the sink had
  // rendered before it came, which the sink's monitor had already recorded:
  // PulseAudio's monitor misses them (5 ms of a player's at a 20 ms latency,
  // 10 ms at 500). The tone starts after a tenth of a second of silence.
  std::vector<float> samples(2 * 4410, 0.0f);
  const long frames = std::lround(seconds * 44100);
  for (long i = 0; i < frames; ++i) {
    const float sample = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * i / 44100));
    samples.insert(samples.end(), {sample, sample});
  }
  return PlayFrames(folder, "tone-" + std::to_string(std::lround(frequency)) + ".raw", samples,
                    sink, kPlayerLatencyMs);
}

std::unique_ptr<ChildProcess> PlayCountingSignal(const std::string& folder, double seconds) {
  std::vector<float> samples;
  const long frames = std::lround(seconds * 44100);
  for (long c = 1; c <= frames; ++c) {
    const float left = static_cast<float>(c) / kCountingSignalScale;
    samples.insert(samples.end(), {left, -left});
  }
  return PlayFrames(folder, "counting.raw", samples, "", 1000);
}

std::vector<std::string> LineBuffered(std::vector<std::string> command) {
  // stdbuf works by preloading a library, which a sanitized program must accept.
  const std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
  const std::string accepting = "verify_asan_link_order=0";
  // The setting goes into this process's own environment and stays there for later children, so a
  // second call finds it and does not append it again.
  if (asan.find(accepting) == std::string::npos) {
    setenv("ASAN_OPTIONS", (asan + ":" + accepting).c_str(), 1);
  }
  command.insert(command.begin(), {"/usr/bin/stdbuf", "-oL"});
  return command;
}
