// The real engine: the monitor of the default PulseAudio (or PipeWire) sink,
// recorded as 32-bit float stereo at 44,100 Hz, which the sound server
// converts to for us. It has no thread of its own: libpulse's plain main loop
// runs in whoever calls the engine. Set-up, start and stop wait in it for the
// server's answers; the capture thread's first packet call of a pass
// dispatches, without waiting, what the server has sent since the last pass.
// The engine's calls come one at a time (see AudioEngine), which is all the
// loop asks.
//
// Like a Windows loopback stream, the stream stays on the sink that was the
// default when it was opened: the server would move a stream of the default
// monitor to the new default's by itself. The watch of the default sink has
// a connection and a thread of its own, and comes back with the server.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../audio/audio_engine.h"
#include "../os/kernel.h"

namespace standin {
namespace {

constexpr uint32_t kSampleRate = 44100;
constexpr uint8_t kChannels = 2;
constexpr size_t kFrameBytes = 8;
constexpr size_t kPeriodBytes = kSampleRate / 100 * kFrameBytes;  // 10 ms
// At most this many rounds of dispatching in one packet call: what arrived
// since the last pass takes one or two.
constexpr int kMostDispatchRounds = 16;

const char kClientName[] = "orlune";

// A sink's name as an endpoint id: each byte widened, which keeps names apart.
std::wstring EndpointId(const std::string& sinkName) {
  return std::wstring(sinkName.begin(), sinkName.end());
}

// Ends a connection without a word from it: a context ended on purpose
// reports no state change.
void EndContext(pa_context* context) {
  if (context == nullptr) return;
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

LONGLONG DurationOf(UINT64 frames) {
  return static_cast<LONGLONG>(frames) * kHundredNsPerSecond / kSampleRate;
}

// When each frame of the stream was recorded, on the performance counter. A
// fragment only ever arrives after its frames were recorded, so each bounds
// when the stream began: frame n + waiting had been recorded by now. A busy
// server sends late and in bursts, which only loosens a bound, so the
// earliest bound of the last few seconds is the truest. It is renewed every
// few seconds, to follow a sound card whose clock drifts against the counter.
class StreamTimeline {
 public:
  // The time frame `first` was recorded, when the `waiting` frames from it
  // on have arrived by `now`.
  LONGLONG FrameTime(UINT64 first, UINT64 waiting, LONGLONG now) {
    const LONGLONG bound = now - DurationOf(first + waiting);
    if (!started_ || now - windowStart_ >= kWindow) {
      previous_ = started_ ? current_ : bound;
      current_ = bound;
      windowStart_ = now;
      started_ = true;
    } else if (bound < current_) {
      current_ = bound;
    }
    return (previous_ < current_ ? previous_ : current_) + DurationOf(first);
  }

  void Restart() { started_ = false; }

 private:
  static constexpr LONGLONG kWindow = 5 * kHundredNsPerSecond;
  bool started_ = false;
  LONGLONG windowStart_ = 0;
  LONGLONG previous_ = 0;
  LONGLONG current_ = 0;
};

class PulseEngine final : public AudioEngine {
 public:
  ~PulseEngine() override {
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    EndContext(context_);
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  // Reaches the sound server; E_NOTFOUND when there is none.
  HRESULT Connect() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return E_OUTOFMEMORY;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) return E_OUTOFMEMORY;
    pa_context_set_state_callback(context_, &PulseEngine::ContextStateChanged, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return E_NOTFOUND;
    }
    const bool ready = WaitUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
    return ready ? ResolveDefaultSink() : E_NOTFOUND;
  }

  std::wstring DeviceId() override { return EndpointId(sinkName_); }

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
  // late reader. Like Windows' loopback, it lets the sink suspend while
  // nothing plays: then it delivers nothing.
  HRESULT Open(REFERENCE_TIME bufferDuration) override {
    const pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
    stream_ = pa_stream_new(context_, "loopback capture", &spec, nullptr);
    if (stream_ == nullptr) return AUDCLNT_E_DEVICE_INVALIDATED;
    pa_stream_set_state_callback(stream_, &PulseEngine::StreamStateChanged, this);
    pa_stream_set_overflow_callback(stream_, &PulseEngine::NoteOverflow, this);
    pa_stream_set_suspended_callback(stream_, &PulseEngine::NoteSuspension, this);

    size_t keptBytes = static_cast<size_t>(bufferDuration * kSampleRate / kHundredNsPerSecond) *
                       kFrameBytes;
    if (keptBytes < 2 * kPeriodBytes) keptBytes = 2 * kPeriodBytes;
    pa_buffer_attr attributes = {};
    attributes.maxlength = static_cast<uint32_t>(keptBytes);
    attributes.fragsize = static_cast<uint32_t>(kPeriodBytes);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
        PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(stream_, monitorName_.c_str(), &attributes, flags) < 0) {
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
  // audio that was not read in time, and the first after the sink was
  // suspended (as Windows flags the first after a quiet). Never waits. The
  // capture thread takes packets until the buffer is empty: that ends a pass.
  HRESULT TakePacket(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                     UINT64* counterPosition) override {
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    const void* bytes = nullptr;
    size_t length = 0;
    if (!PeekArrived(&bytes, &length)) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (length == 0) {
      dispatchedThisPass_ = false;
      return AUDCLNT_S_BUFFER_EMPTY;
    }
    peeked_ = true;
    // Frames were dropped, or none recorded for a while: the count no longer
    // tells the time.
    if (overflowed_ || suspended_) {
      *flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      timeline_.Restart();
    }
    overflowed_ = false;
    suspended_ = false;
    *devicePosition = framesTaken_;
    *counterPosition = static_cast<UINT64>(FirstFrameTime());
    framesTaken_ += length / kFrameBytes;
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

  bool Invalidated() override { return invalidated_; }

 private:
  // The default sink and its monitor, by name; E_NOTFOUND when there is none.
  HRESULT ResolveDefaultSink() {
    const auto noteDefault = [](pa_context*, const pa_server_info* info, void* self) {
      if (info != nullptr && info->default_sink_name != nullptr) {
        static_cast<PulseEngine*>(self)->sinkName_ = info->default_sink_name;
      }
    };
    if (!Finish(pa_context_get_server_info(context_, noteDefault, this)) || sinkName_.empty()) {
      return E_NOTFOUND;
    }
    const auto noteMonitor = [](pa_context*, const pa_sink_info* info, int, void* self) {
      if (info != nullptr) static_cast<PulseEngine*>(self)->monitorName_ = info->monitor_source_name;
    };
    if (!Finish(pa_context_get_sink_info_by_name(context_, sinkName_.c_str(), noteMonitor, this)) ||
        monitorName_.empty()) {
      return E_NOTFOUND;
    }
    return S_OK;
  }

  // Waits for the server to answer `operation`; false when it could not.
  bool Finish(pa_operation* operation) {
    if (operation == nullptr) return false;
    const bool answered =
        WaitUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    pa_operation_unref(operation);
    return answered;
  }

  // The connection's and the stream's states change only as the loop runs:
  // the engine keeps what they add up to, rather than ask libpulse on every
  // call of a pass.
  void NoteState() {
    invalidated_ = pa_context_get_state(context_) != PA_CONTEXT_READY ||
                   (stream_ != nullptr && pa_stream_get_state(stream_) != PA_STREAM_READY);
  }
  static void ContextStateChanged(pa_context*, void* self) {
    static_cast<PulseEngine*>(self)->NoteState();
  }
  static void StreamStateChanged(pa_stream*, void* self) {
    static_cast<PulseEngine*>(self)->NoteState();
  }

  static void NoteOverflow(pa_stream*, void* self) {
    static_cast<PulseEngine*>(self)->overflowed_ = true;
  }

  // Called as the sink suspends and as it resumes: either way, what comes
  // next starts a new stretch of the recording.
  static void NoteSuspension(pa_stream*, void* self) {
    static_cast<PulseEngine*>(self)->suspended_ = true;
  }

  // When the first frame waiting in the stream (the peeked fragment's) was
  // recorded.
  LONGLONG FirstFrameTime() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const UINT64 waitingFrames = pa_stream_readable_size(stream_) / kFrameBytes;
    return timeline_.FrameTime(framesTaken_, waitingFrames, now.QuadPart);
  }

  // An open stream on a device that has not gone.
  bool Alive() { return stream_ != nullptr && !Invalidated(); }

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

  // The next fragment at hand. The loop is dispatched once a pass, when
  // what libpulse holds is first used up: a pass then costs one or two rounds
  // of it, however many fragments it takes, and what arrives during the pass
  // waits for the next. False once the stream has gone.
  bool PeekArrived(const void** bytes, size_t* length) {
    if (!Alive() || pa_stream_peek(stream_, bytes, length) < 0) return false;
    if (*length > 0 || dispatchedThisPass_) return true;
    DispatchArrived();
    dispatchedThisPass_ = true;
    return Alive() && pa_stream_peek(stream_, bytes, length) >= 0;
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
  std::string sinkName_;
  std::string monitorName_;
  bool invalidated_ = true;
  bool peeked_ = false;
  bool dispatchedThisPass_ = false;
  UINT64 framesTaken_ = 0;
  StreamTimeline timeline_;
  bool overflowed_ = false;
  bool suspended_ = false;
  std::vector<uint8_t> silence_;
};

// Hears the server's news on a connection of its own, run by libpulse's
// threaded main loop, and reports each new default sink. When the server goes
// away, or is not there yet, it tries again every half second; once back, a
// default that changed meanwhile is reported too. One retry is pending at a
// time, however many ways the failure is noticed, and it runs only after the
// connection it replaces has failed.
class PulseWatch final : public DefaultDeviceWatch {
 public:
  explicit PulseWatch(DefaultDeviceChanged changed) : changed_(std::move(changed)) {}

  ~PulseWatch() override {
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (recheck_ != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(recheck_);
    EndContext(context_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // Before the loop runs, so nothing here needs its lock.
  bool Start() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    Connect();
    StartRechecks();
    return pa_threaded_mainloop_start(loop_) == 0;
  }

 private:
  static constexpr pa_usec_t kRetryUsec = 500 * 1000;
  static constexpr pa_usec_t kRecheckUsec = 1000 * 1000;

  // On the loop's thread, as every callback here, or before it runs.
  void Connect() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) return RetryLater();
    pa_context_set_state_callback(context_, &PulseWatch::StateChanged, this);
    pa_context_set_subscribe_callback(context_, &PulseWatch::ServerChanged, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) RetryLater();
  }

  // A new connection in a while, unless one is already due. The old context
  // ends in the timer's callback, not in its own.
  void RetryLater() {
    if (retryPending_) return;
    retryPending_ = true;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    const auto retry = [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
      api->time_free(event);
      auto* watch = static_cast<PulseWatch*>(self);
      watch->retryPending_ = false;
      EndContext(watch->context_);
      watch->context_ = nullptr;
      watch->Connect();
    };
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), kRetryUsec);
    api->time_new(api, &when, retry, this);
  }

  // Asks for the default every second besides: now and then a PipeWire
  // server tells a client nothing of a new default, and one change missed
  // would leave capture on the old device for good. An answer that names the
  // known default reports nothing.
  void StartRechecks() {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    const auto recheck = [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
      auto* watch = static_cast<PulseWatch*>(self);
      if (watch->context_ != nullptr && pa_context_get_state(watch->context_) == PA_CONTEXT_READY &&
          !watch->default_.empty()) {
        watch->AskForTheDefault(true);
      }
      timeval next;
      api->time_restart(event, pa_timeval_add(pa_gettimeofday(&next), kRecheckUsec));
    };
    timeval when;
    recheck_ = api->time_new(api, pa_timeval_add(pa_gettimeofday(&when), kRecheckUsec), recheck, this);
  }

  static void StateChanged(pa_context* context, void* self) {
    auto* watch = static_cast<PulseWatch*>(self);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        pa_operation_unref(
            pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
        // The first time, only learnt; after a reconnection, reported if it moved.
        watch->AskForTheDefault(!watch->default_.empty());
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        watch->RetryLater();
        break;
      default:
        break;
    }
  }

  static void ServerChanged(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<PulseWatch*>(self)->AskForTheDefault(true);
  }

  void AskForTheDefault(bool report) {
    const auto answered = report ? &PulseWatch::ReportDefault : &PulseWatch::LearnDefault;
    pa_operation* operation = pa_context_get_server_info(context_, answered, this);
    if (operation != nullptr) pa_operation_unref(operation);
  }

  static void LearnDefault(pa_context*, const pa_server_info* info, void* self) {
    if (info != nullptr && info->default_sink_name != nullptr) {
      static_cast<PulseWatch*>(self)->default_ = info->default_sink_name;
    }
  }

  static void ReportDefault(pa_context*, const pa_server_info* info, void* self) {
    auto* watch = static_cast<PulseWatch*>(self);
    if (info == nullptr || info->default_sink_name == nullptr) return;
    if (watch->default_ == info->default_sink_name) return;  // other news of the server
    watch->default_ = info->default_sink_name;
    watch->changed_(EndpointId(watch->default_));
  }

  DefaultDeviceChanged changed_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* recheck_ = nullptr;
  bool retryPending_ = false;
  std::string default_;
};

}  // namespace

std::unique_ptr<DefaultDeviceWatch> WatchDefaultPlaybackDevice(DefaultDeviceChanged changed) {
  auto watch = std::make_unique<PulseWatch>(std::move(changed));
  if (!watch->Start()) return nullptr;
  return watch;
}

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
