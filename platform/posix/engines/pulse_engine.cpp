// The real engine: the monitor of the default PulseAudio (or PipeWire) sink,
// recorded as 32-bit float stereo at 44,100 Hz, which the sound server
// converts to for us. It has no thread of its own: libpulse's plain main loop
// runs in whoever calls the engine. Set-up, start and stop wait in it for the
// server's answers; the capture thread's packet call dispatches, without
// waiting, what the server has sent since its last pass. The engine's calls
// come one at a time (see AudioEngine), which is all the loop asks.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <new>
#include <vector>

#include "../audio/audio_engine.h"
#include "../os/kernel.h"

namespace standin {
namespace {

constexpr uint32_t kSampleRate = 44100;
constexpr uint8_t kChannels = 2;
constexpr size_t kFrameBytes = 8;
constexpr size_t kPeriodBytes = kSampleRate / 100 * kFrameBytes;  // 10 ms
constexpr REFERENCE_TIME kHundredNsPerSecond = 10000000;
// At most this many rounds of dispatching in one packet call: what arrived
// since the last pass takes one or two.
constexpr int kMostDispatchRounds = 16;

const char kClientName[] = "orlune";
const char kDefaultMonitor[] = "@DEFAULT_MONITOR@";

class PulseEngine final : public AudioEngine {
 public:
  ~PulseEngine() override {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  // Reaches the sound server; E_NOTFOUND when there is none.
  HRESULT Connect() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return E_OUTOFMEMORY;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) return E_OUTOFMEMORY;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return E_NOTFOUND;
    }
    const bool ready = WaitUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
    return ready ? S_OK : E_NOTFOUND;
  }

  WAVEFORMATEXTENSIBLE MixFormat() override {
    WAVEFORMATEXTENSIBLE mix = {};
    mix.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    mix.Format.nChannels = kChannels;
    mix.Format.nSamplesPerSec = kSampleRate;
    mix.Format.wBitsPerSample = 32;
    mix.Format.nBlockAlign = kFrameBytes;
    mix.Format.nAvgBytesPerSec = kSampleRate * kFrameBytes;
    mix.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    mix.Samples.wValidBitsPerSample = 32;
    mix.dwChannelMask = 0x3;  // front left, front right
    mix.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return mix;
  }

  // A corked record stream of the default sink's monitor in 10 ms fragments,
  // which keeps at most `bufferDuration` of audio (at least two periods) for a
  // late reader.
  HRESULT Open(REFERENCE_TIME bufferDuration) override {
    const pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
    stream_ = pa_stream_new(context_, "loopback capture", &spec, nullptr);
    if (stream_ == nullptr) return AUDCLNT_E_DEVICE_INVALIDATED;
    pa_stream_set_overflow_callback(stream_, &PulseEngine::NoteOverflow, this);

    size_t keptBytes = static_cast<size_t>(bufferDuration * kSampleRate / kHundredNsPerSecond) *
                       kFrameBytes;
    if (keptBytes < 2 * kPeriodBytes) keptBytes = 2 * kPeriodBytes;
    pa_buffer_attr attributes = {};
    attributes.maxlength = static_cast<uint32_t>(keptBytes);
    attributes.fragsize = static_cast<uint32_t>(kPeriodBytes);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, kDefaultMonitor, &attributes, flags) < 0) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    WaitUntil([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; });
    return Alive() ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
  }

  HRESULT Start() override { return Cork(false); }
  HRESULT Stop() override { return Cork(true); }

  // The next fragment the server recorded, handed over where libpulse holds
  // it until ReleasePacket. A hole in the recording comes as silence flagged
  // as a discontinuity, as does the first packet after the server dropped
  // audio that was not read in time. Never waits.
  HRESULT TakePacket(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                     UINT64* counterPosition) override {
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    DispatchArrived();
    if (!Alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
    const void* bytes = nullptr;
    size_t length = 0;
    if (pa_stream_peek(stream_, &bytes, &length) < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (length == 0) return AUDCLNT_S_BUFFER_EMPTY;
    peeked_ = true;
    *devicePosition = framesTaken_;
    *counterPosition = static_cast<UINT64>(FirstFrameTime());
    framesTaken_ += length / kFrameBytes;
    if (overflowed_) *flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    overflowed_ = false;
    if (bytes == nullptr) {
      silence_.assign(length, 0);
      bytes = silence_.data();
      *flags |= AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    }
    // The server records whole frames.
    *data = static_cast<BYTE*>(const_cast<void*>(bytes));
    *frames = static_cast<UINT32>(length / kFrameBytes);
    return *frames > 0 ? S_OK : AUDCLNT_S_BUFFER_EMPTY;
  }

  void ReleasePacket() override {
    if (peeked_ && Alive()) pa_stream_drop(stream_);
    peeked_ = false;
  }

  bool Invalidated() override {
    return pa_context_get_state(context_) != PA_CONTEXT_READY ||
           (stream_ != nullptr && pa_stream_get_state(stream_) != PA_STREAM_READY);
  }

 private:
  static void NoteOverflow(pa_stream*, void* self) {
    static_cast<PulseEngine*>(self)->overflowed_ = true;
  }

  // When the first frame waiting in the stream was recorded: everything
  // waiting (the peeked fragment included) has been recorded back to back up
  // to now.
  LONGLONG FirstFrameTime() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const auto waitingFrames = static_cast<LONGLONG>(pa_stream_readable_size(stream_) / kFrameBytes);
    return now.QuadPart - waitingFrames * kHundredNsPerSecond / kSampleRate;
  }

  bool Alive() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY && stream_ != nullptr &&
           pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  // Runs the loop, waiting for the server, until `done` holds; false when the
  // connection to the server failed first.
  template <typename Done>
  bool WaitUntil(const Done& done) {
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return false;
    }
    return true;
  }

  // Dispatches what the server has sent, without waiting for more.
  void DispatchArrived() {
    for (int round = 0; round < kMostDispatchRounds; ++round) {
      if (pa_mainloop_iterate(loop_, 0, nullptr) <= 0) return;
    }
  }

  HRESULT Cork(bool cork) {
    if (!Alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
    pa_operation* operation = pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr);
    if (operation == nullptr) return AUDCLNT_E_DEVICE_INVALIDATED;
    WaitUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !Alive(); });
    pa_operation_unref(operation);
    return Alive() ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool peeked_ = false;
  UINT64 framesTaken_ = 0;
  bool overflowed_ = false;
  std::vector<uint8_t> silence_;
};

}  // namespace

HRESULT OpenDefaultPlaybackEngine(std::unique_ptr<AudioEngine>* engine) {
  auto* pulse = new (std::nothrow) PulseEngine;
  if (pulse == nullptr) return E_OUTOFMEMORY;
  std::unique_ptr<AudioEngine> opened(pulse);
  const HRESULT result = pulse->Connect();
  if (FAILED(result)) return result;
  *engine = std::move(opened);
  return S_OK;
}

}  // namespace standin
