#include "sound_server.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

SoundServer::SoundServer(int sampleRate) : sampleRate_(sampleRate) {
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

bool SoundServer::Start() {
  std::ofstream script(folder_ + "/server.pa");
  script << "load-module module-native-protocol-unix socket=" << folder_
         << "/native auth-anonymous=1\n"
         << "load-module module-null-sink sink_name=orlune_test rate=" << sampleRate_
         << " format=float32le channels=2\n"
         << "set-default-sink orlune_test\n";
  script.close();
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
      "--use-pid-file=no", "--log-target=stderr", "-F", folder_ + "/server.pa"});
  for (int i = 0; i < 100; ++i) {
    if (Exists(folder_ + "/native") && system("pactl info >/dev/null 2>&1") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void SoundServer::Stop() {
  if (daemon_ != nullptr) daemon_->Kill();
  daemon_.reset();
}

std::unique_ptr<ChildProcess> PlayTone(const std::string& folder, double frequency,
                                       double amplitude, double seconds) {
  const std::string path = folder + "/tone.raw";
  std::ofstream tone(path, std::ios::binary);
  const long frames = std::lround(seconds * 44100);
  for (long i = 0; i < frames; ++i) {
    const float sample = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * i / 44100));
    tone.write(reinterpret_cast<const char*>(&sample), 4);
    tone.write(reinterpret_cast<const char*>(&sample), 4);
  }
  tone.close();
  return std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/pacat", "--playback", "--latency-msec=20", "--format=float32le", "--rate=44100",
      "--channels=2", path});
}

std::vector<std::string> LineBuffered(std::vector<std::string> command) {
  // stdbuf works by preloading a library, which a sanitized program must accept.
  const std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
  const std::string accepting = "verify_asan_link_order=0";
  if (asan.find(accepting) == std::string::npos) {
    setenv("ASAN_OPTIONS", (asan + ":" + accepting).c_str(), 1);
  }
  command.insert(command.begin(), {"/usr/bin/stdbuf", "-oL"});
  return command;
}
