// The scripted audio engine: packets and formats come from the test.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../audio/audio_engine.h"
#include "../os/kernel.h"
#include "scripted_engine.h"

namespace standin::scripted {
namespace {

// Plays the part of the system's audio engine from one shared script. Test calls fill the script
// under its mutex; an engine opened on the default device then reads it on each TakePacket,
// serving queued packets first and the counting pattern after them. ReleasePacket counts what the
// reader gave back, which WaitForPacketsReleased waits on. Device switches run on detached
// threads, change the default device in the script and call the registered watchers. Device
// numbers, pattern words and counts live in the script and so outlast an engine, while stream time
// belongs to the engine and begins anew at Start.
LONGLONG CounterNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

struct QueuedPacket {
  std::vector<uint8_t> bytes;
  UINT32 frames;
  DWORD flags;
};

// Everything the test sets and the engines share. All fields below the mutex are read and written
// with it held, since readers, switch threads and the test meet here.
struct Script {
  std::mutex mutex;
  std::condition_variable released;
  std::vector<MixFormatSpec> deviceFormats{MixFormatSpec{}};
  size_t devicesOpened = 0;
  std::deque<QueuedPacket> packets;
  UINT32 patternFrames = 0;
  uint32_t patternRate = 44100;
  // Each device's next pattern word: device k's pattern starts at word k << 24.
  std::vector<uint32_t> patternNextWords;
  std::vector<QuietStretch> quietStretches;
  // The default playback device: device 0 until a switch makes a new one the
  // default. A device a switch made has the format the switch gave it.
  size_t defaultDevice = 0;
  // Device 0 exists from the outset, so this count is also the number of the next device to be
  // made: the first switch makes device 1.
  size_t devicesMade = 1;
  std::map<size_t, MixFormatSpec> switchedFormats;
  std::vector<std::shared_ptr<DefaultDeviceChanged>> watchers;
  // Counts resets, so that a switch scheduled before the last one is dropped.
  uint64_t resets = 0;
  uint64_t packetsReleased = 0;
  // Packet calls left before the device in use goes; negative: it stays.
  int takesBeforeInvalidation = -1;
};

Script& TheScript() {
  static Script* script = new Script;  // outlives every thread that may use it
  return *script;
}

// Needs the script's mutex held. The list grows up to the device asked for, so device 2 on an
// empty list adds 0, 0x1000000 and 0x2000000. The reference is good until the list next grows or
// is cleared.
uint32_t& PatternWord(Script& script, size_t device) {
  while (script.patternNextWords.size() <= device) {
    script.patternNextWords.push_back(static_cast<uint32_t>(script.patternNextWords.size() << 24));
  }
  return script.patternNextWords[device];
}

std::wstring DeviceIdOf(size_t device) {
  return L"{0.0.0.00000000}.{scripted-" + std::to_wstring(device) + L"}";
}

// Writes the bytes by shifts, so the order is little-endian on any host: word 0x01000002 becomes
// 02 00 00 01. Counting wraps at 32 bits.
void AppendCountingWords(std::vector<uint8_t>& bytes, uint32_t firstWord, size_t count) {
  size_t at = bytes.size();
  bytes.resize(at + count * 4);
  for (size_t i = 0; i < count; ++i, at += 4) {
    const uint32_t word = firstWord + static_cast<uint32_t>(i);
    const uint8_t little[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                               static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    memcpy(&bytes[at], little, 4);
  }
}

WAVEFORMATEXTENSIBLE Describe(const MixFormatSpec& spec) {
  WAVEFORMATEXTENSIBLE mix = {};
  mix.Format.wFormatTag = spec.formatTag;
  mix.Format.nChannels = spec.channels;
  mix.Format.nSamplesPerSec = spec.samplesPerSec;
  mix.Format.wBitsPerSample = spec.bitsPerSample;
  // Bytes per frame: 2 channels of 32 bits give 8, and at 44,100 Hz the next line makes that
  // 352,800 bytes per second.
  mix.Format.nBlockAlign = static_cast<WORD>(spec.channels * spec.bitsPerSample / 8);
  mix.Format.nAvgBytesPerSec = spec.samplesPerSec * mix.Format.nBlockAlign;
  // The plain form leaves cbSize and the extension fields at zero; only the extensible tag
  // announces the extra bytes.
  if (spec.formatTag == WAVE_FORMAT_EXTENSIBLE) {
    mix.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    mix.Samples.wValidBitsPerSample = spec.bitsPerSample;
    // 0x3 is front left and front right; other channel counts name no speakers.
    mix.dwChannelMask = spec.channels == 2 ? 0x3 : 0;
    mix.SubFormat = spec.floatSamples ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  }
  return mix;
}

// Memory that faults when touched: where a silent packet's data points.
class UnreadableBlock {
 public:
  // mmap refuses a length of zero, so a packet of no frames still maps one byte.
  explicit UnreadableBlock(size_t bytes) : bytes_(bytes == 0 ? 1 : bytes) {
    address_ = mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  // The destructor unmaps the block, so a copy would unmap it a second time.
  UnreadableBlock(const UnreadableBlock&) = delete;
  UnreadableBlock& operator=(const UnreadableBlock&) = delete;
  ~UnreadableBlock() {
    if (address_ != MAP_FAILED) munmap(address_, bytes_);
  }
  BYTE* Data() const { return address_ == MAP_FAILED ? nullptr : static_cast<BYTE*>(address_); }

 private:
  size_t bytes_;
  void* address_;
};

class ScriptedEngine final : public AudioEngine {
 public:
  ScriptedEngine(const MixFormatSpec& format, size_t device)
      : format_(Describe(format)), device_(device) {}

  std::wstring DeviceId() override { return DeviceIdOf(device_); }
  WAVEFORMATEXTENSIBLE MixFormat() override { return format_; }

  HRESULT Open(REFERENCE_TIME bufferDuration) override {
    // The duration comes in 100 ns units: 10,000,000 is 1.0 second. PatternPacketDue turns it into
    // the frames kept for a late reader.
    bufferSeconds_ = static_cast<double>(bufferDuration) / kHundredNsPerSecond;
    return S_OK;
  }
  HRESULT Start() override {
    if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
    started_ = true;
    // Stream time restarts here, so frame 0, the quiet stretches and the packet positions all
    // count from this moment. The pattern's words are kept in the script and go on from where they
    // were.
    startedAt_ = CounterNow();
    patternFramesDue_ = 0;
    lateFrames_ = 0;
    patternSkipped_ = false;
    return S_OK;
  }
  HRESULT Stop() override {
    started_ = false;
    return invalidated_ ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
  }

  bool Invalidated() override { return invalidated_; }

  HRESULT TakePacket(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                     UINT64* counterPosition) override {
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    *devicePosition = 0;
    *counterPosition = 0;
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    // Counts down on each packet call, also one that finds nothing. After
    // InvalidateDeviceAfter(2), two calls go through (2, 1, 0) and the third fails. Going back to
    // -1 spends the order on this engine, so that one opened later is not hit.
    if (script.takesBeforeInvalidation == 0) {
      invalidated_ = true;
      script.takesBeforeInvalidation = -1;
    } else if (script.takesBeforeInvalidation > 0) {
      --script.takesBeforeInvalidation;
    }
    if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!started_) return AUDCLNT_S_BUFFER_EMPTY;
    // Queued packets need no due time and go before the pattern. Paced stream time runs on
    // meanwhile, so the pattern may have packets to make up or lose afterwards.
    if (!script.packets.empty()) {
      current_ = std::move(script.packets.front());
      current_.flags |= AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;
      script.packets.pop_front();
    } else if (script.patternFrames > 0 && PatternPacketDue(script)) {
      current_.bytes.clear();  // keeps its capacity from the last pattern packet
      current_.frames = script.patternFrames;
      // The mark is cleared once it is passed on, so a single packet carries the discontinuity
      // however many were skipped before it.
      current_.flags = patternSkipped_ ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
      patternSkipped_ = false;
      uint32_t& nextWord = PatternWord(script, device_);
      // Two 32-bit words make a frame, so a packet of 441 frames takes 882 words and 3,528 bytes.
      AppendCountingWords(current_.bytes, nextWord, script.patternFrames * 2u);
      nextWord += script.patternFrames * 2u;
      if (script.patternRate == 0) {
        current_.flags |= AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;
      } else {
        // PatternPacketDue has already moved the count past this packet, so its first frame lies
        // one packet back. At 44,100 Hz, frame 441 is stamped 100,000 ticks, or 10 ms, after
        // Start.
        const uint64_t firstFrame = patternFramesDue_ - script.patternFrames;
        *devicePosition = firstFrame;
        *counterPosition = static_cast<UINT64>(
            startedAt_ + static_cast<LONGLONG>(firstFrame) * kHundredNsPerSecond /
                             static_cast<LONGLONG>(script.patternRate));
      }
    } else {
      return AUDCLNT_S_BUFFER_EMPTY;
    }
    if ((current_.flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
      // Sized at 8 bytes a frame. The block lives until ReleasePacket, and a reader that ignores
      // the silent flag faults at once.
      silentData_ = std::make_unique<UnreadableBlock>(current_.frames * 8u);
      *data = silentData_->Data();
    } else {
      *data = current_.bytes.data();
    }
    *frames = current_.frames;
    *flags = current_.flags;
    return S_OK;
  }

  void ReleasePacket() override {
    silentData_.reset();
    current_.frames = 0;
    Script& script = TheScript();
    {
      std::lock_guard<std::mutex> lock(script.mutex);
      ++script.packetsReleased;
    }
    // Notified after the lock is let go, so the woken waiter can take the mutex straight away.
    script.released.notify_all();
  }

 private:
  // Like a real engine, the pattern comes at its rate of the stream's time:
  // a packet is due once its last frame has been played. Packets are
  // skipped where nothing plays, and where a late reader has not taken them
  // before the engine's buffer is full: then they are lost, as on Windows.
  // The packet after a skip is flagged as a discontinuity.
  bool PatternPacketDue(Script& script) {
    const UINT32 packetFrames = script.patternFrames;
    // Without a rate there is no clock: each call has a packet, and neither quiet stretches nor
    // losses apply.
    if (script.patternRate == 0) {
      patternFramesDue_ += packetFrames;
      return true;
    }
    const double played = static_cast<double>(CounterNow() - startedAt_) / kHundredNsPerSecond *
                          script.patternRate;
    const double keptFrames = bufferSeconds_ * script.patternRate;
    // Passes over whole packets until one is neither quiet nor lost. What it skips stays skipped
    // even when it then returns false, so the next call goes on from there.
    for (;;) {
      const QuietStretch* quiet = QuietStretchAt(script, patternFramesDue_);
      // With a 1 s buffer at 44,100 Hz and packets of 441 frames, the limit is 44,541 frames
      // behind. At 45,000 frames played, the packets at 0 and 441 are lost and the one at 882, now
      // 44,118 behind, is kept.
      const bool lost = quiet == nullptr && keptFrames > 0 &&
                        played - patternFramesDue_ > keptFrames + packetFrames;
      if (quiet == nullptr && !lost) break;
      if (quiet != nullptr) {
        // A quiet packet is passed over only when its time is up, so the stream does not run ahead
        // of the clock.
        if (patternFramesDue_ + packetFrames > played) return false;
        // In frames, as the due time is: 20 ms at 44,100 Hz is 882. Cleared once a packet is
        // handed out, so those after it come at their usual times.
        lateFrames_ = static_cast<uint64_t>(quiet->lateMs) * script.patternRate / 1000;
      }
      patternFramesDue_ += packetFrames;
      PatternWord(script, device_) += packetFrames * 2u;
      patternSkipped_ = true;
    }
    if (patternFramesDue_ + packetFrames + lateFrames_ > played) return false;
    lateFrames_ = 0;
    patternFramesDue_ += packetFrames;
    return true;
  }

  // The stretch excludes its end, and the caller asks only about a packet's first frame, which is
  // why stretches are given in whole packets.
  static const QuietStretch* QuietStretchAt(const Script& script, uint64_t frame) {
    for (const QuietStretch& quiet : script.quietStretches) {
      if (frame >= quiet.firstFrame && frame < quiet.firstFrame + quiet.frames) return &quiet;
    }
    return nullptr;
  }

  const WAVEFORMATEXTENSIBLE format_;
  const size_t device_;
  bool started_ = false;
  LONGLONG startedAt_ = 0;  // on the performance counter
  uint64_t patternFramesDue_ = 0;
  // How late the first packet after a quiet stretch comes.
  uint64_t lateFrames_ = 0;
  bool patternSkipped_ = false;
  double bufferSeconds_ = 0;  // 0: keeps everything
  // Not cleared by Start or Stop: once gone, this engine stays gone, and only a newly opened one
  // works.
  bool invalidated_ = false;
  // TakePacket's data pointer leads into these bytes unless the packet is silent. The next packet
  // taken replaces them, so the reader must be done by then.
  QueuedPacket current_{};
  std::unique_ptr<UnreadableBlock> silentData_;
};

}  // namespace

// The watchers are left alone, because each ScriptedWatch takes its own entry out when it is
// destroyed and expects to find it.
void Reset() {
  Script& script = TheScript();
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.deviceFormats = {MixFormatSpec{}};
    script.devicesOpened = 0;
    script.packets.clear();
    script.patternFrames = 0;
    script.patternRate = 44100;
    script.patternNextWords.clear();
    script.quietStretches.clear();
    script.defaultDevice = 0;
    script.devicesMade = 1;
    script.switchedFormats.clear();
    // Counted up rather than set to zero, so that a switch thread still asleep finds a different
    // number and does nothing.
    ++script.resets;
    script.packetsReleased = 0;
    script.takesBeforeInvalidation = -1;
  }
}

void SetMixFormat(const MixFormatSpec& format) { SetDeviceFormats({format}); }

void SetDeviceFormats(const std::vector<MixFormatSpec>& formats) {
  Script& script = TheScript();
  std::lock_guard<std::mutex> lock(script.mutex);
  // The list must hold at least one format, since OpenDefaultDevice subtracts one from its size.
  script.deviceFormats = formats.empty() ? std::vector<MixFormatSpec>{MixFormatSpec{}} : formats;
  script.devicesOpened = 0;
}

namespace {

// The engine of the default device, opened now. A device that a switch made
// has its own format; otherwise the n-th opening has the n-th set format.
ScriptedEngine* OpenDefaultDevice() {
  Script& script = TheScript();
  std::lock_guard<std::mutex> lock(script.mutex);
  // With two formats, openings 0, 1 and 2 take entries 0, 1 and 1. The count also moves on when a
  // switched device's own format is used instead.
  const size_t index = std::min(script.devicesOpened++, script.deviceFormats.size() - 1);
  const auto switched = script.switchedFormats.find(script.defaultDevice);
  // The reference points into the script, so the engine is built, and its format described, before
  // the lock goes.
  const MixFormatSpec& format =
      switched != script.switchedFormats.end() ? switched->second : script.deviceFormats[index];
  return new (std::nothrow) ScriptedEngine(format, script.defaultDevice);
}

class ScriptedWatch final : public DefaultDeviceWatch {
 public:
  explicit ScriptedWatch(DefaultDeviceChanged changed)
      : changed_(std::make_shared<DefaultDeviceChanged>(std::move(changed))) {
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.watchers.push_back(changed_);
  }
  ~ScriptedWatch() override {
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.watchers.erase(std::find(script.watchers.begin(), script.watchers.end(), changed_));
  }

 private:
  // Shared with the script's list; the pointer is also the identity by which the destructor finds
  // this watch's entry.
  std::shared_ptr<DefaultDeviceChanged> changed_;
};

// Makes a new device the default (or keeps the one there is) and tells the
// watchers, on the thread that calls it.
void SwitchDefaultDevice(uint64_t resetsWhenScheduled, const MixFormatSpec* format) {
  Script& script = TheScript();
  std::vector<std::shared_ptr<DefaultDeviceChanged>> watchers;
  std::wstring deviceId;
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    if (script.resets != resetsWhenScheduled) return;
    if (format != nullptr) {
      script.defaultDevice = script.devicesMade++;
      script.switchedFormats[script.defaultDevice] = *format;
    }
    deviceId = DeviceIdOf(script.defaultDevice);
    // The callbacks run from this copy with the mutex free, so one may open an engine or call the
    // script without deadlock. The shared pointers keep them alive meanwhile.
    watchers = script.watchers;
  }
  for (const auto& changed : watchers) (*changed)(deviceId);
}

void ScheduleSwitch(int afterMs, std::unique_ptr<MixFormatSpec> format) {
  Script& script = TheScript();
  uint64_t resets = 0;
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    // Read when the switch is scheduled, not when the thread wakes, so a Reset during the delay
    // cancels it.
    resets = script.resets;
  }
  // A thread of the platform's own, as Windows notifies on one.
  std::thread([afterMs, resets, format = std::move(format)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    SwitchDefaultDevice(resets, format.get());
  }).detach();
}

}  // namespace

void ScheduleDefaultDeviceSwitch(int afterMs, const MixFormatSpec& format) {
  ScheduleSwitch(afterMs, std::make_unique<MixFormatSpec>(format));
}

void ScheduleSwitchToTheSameDevice(int afterMs) { ScheduleSwitch(afterMs, nullptr); }

void PlayNothingFor(uint64_t firstFrame, uint64_t frames, int lateMs) {
  Script& script = TheScript();
  std::lock_guard<std::mutex> lock(script.mutex);
  script.quietStretches.push_back({firstFrame, frames, lateMs});
}

void InvalidateDeviceAfter(int packetCalls) {
  Script& script = TheScript();
  std::lock_guard<std::mutex> lock(script.mutex);
  // Zero makes the very next packet call fail; a negative number calls the loss off.
  script.takesBeforeInvalidation = packetCalls;
}

void QueuePacket(const std::vector<uint8_t>& bytes, DWORD flags) {
  Script& script = TheScript();
  std::lock_guard<std::mutex> lock(script.mutex);
  // A frame is 8 bytes here, and a remainder is not counted: 20 bytes make 2 frames.
  script.packets.push_back({bytes, static_cast<UINT32>(bytes.size() / 8), flags});
}

void QueueSilentPacket(UINT32 frames) {
  Script& script = TheScript();
  std::lock_guard<std::mutex> lock(script.mutex);
  script.packets.push_back({{}, frames, AUDCLNT_BUFFERFLAGS_SILENT});
}

void ProduceCountingPattern(UINT32 framesPerPacket, uint32_t framesPerSecond) {
  Script& script = TheScript();
  std::lock_guard<std::mutex> lock(script.mutex);
  script.patternFrames = framesPerPacket;
  script.patternRate = framesPerSecond;
}

bool WaitForPacketsReleased(uint64_t count, int timeoutMs) {
  Script& script = TheScript();
  std::unique_lock<std::mutex> lock(script.mutex);
  // The count runs from the last Reset, not from this call, so it returns true at once if enough
  // packets were released earlier.
  return script.released.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return script.packetsReleased >= count; });
}

}  // namespace standin::scripted

namespace standin {

HRESULT OpenDefaultPlaybackEngine(std::unique_ptr<AudioEngine>* engine) {
  auto* opened = scripted::OpenDefaultDevice();
  if (opened == nullptr) return E_OUTOFMEMORY;
  engine->reset(opened);
  return S_OK;
}

std::unique_ptr<DefaultDeviceWatch> WatchDefaultPlaybackDevice(DefaultDeviceChanged changed) {
  return std::make_unique<scripted::ScriptedWatch>(std::move(changed));
}

}  // namespace standin
