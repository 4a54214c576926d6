#include "tavrin/playback/pulse_player.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "tavrin/common/note.h"
#include "tavrin/common/stream_format.h"
#include "tavrin/playback/output_clock.h"
#include "tavrin/playback/playout.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr pa_usec_t kRetryUsec = 1000 * 1000;
constexpr pa_usec_t kTidyUsec = 1000 * 1000;
constexpr auto kTimingEvery = std::chrono::milliseconds(100);

// A sink holds a few milliseconds of a stream as it mixes (a null sink 1 to
// 3 ms, a sound card's a period or two): that much counts as the stream's.
// Past it, what a sink holds is its own (Bluetooth, network and tunnel sinks,
// long USB buffers: 100 to 200 ms), and no part of the target.
constexpr double kOrdinarySinkLatency = 0.010;
// The sink's own latency: each reading moves the smoothed one a fifth of the
// way, unless it is this far off, when it is taken as it is.
constexpr double kSinkLatencySmoothing = 0.2;
constexpr double kSinkLatencyJump = 0.020;
// A sink that was idle, with nothing to play, holds nothing of its own as a
// stream comes to it, and its readings over the first milliseconds, some of
// them asked for on the sink before, wander as it fills its buffer: what it
// holds is said once it has played the stream this long.
constexpr auto kSinkLatencySettles = std::chrono::milliseconds(200);

uint32_t BytesOf(double seconds) {
  return static_cast<uint32_t>(std::lround(kStreamRate * seconds)) * kFrameBytes;
}

// What the server's stream-restore module knows a sender's stream by, so
// that the volume and sink chosen for it come back with the sender, however
// long it was away; by default the module would know every sender's stream
// as tavrin's, one volume for all.
std::string RestoreId(const std::string& address) {
  return "sink-input-by-tavrin-sender:" + address;
}

}  // namespace

// One feed's playback stream, on the playback thread: it moves what the
// feed's playout renders to the sound server as the server asks for it.
struct Player::Stream {
  Stream(Player& owner, std::shared_ptr<PlaybackFeed> feed)
      : player(owner),
        serverShare(OutputShare(owner.settings_.latencyMs / 1000.0)),
        playout(std::move(feed), TargetOf(owner.settings_, serverShare)) {}

  ~Stream() {
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  const std::shared_ptr<PlaybackFeed>& feed() const { return playout.feed(); }

  bool Open(pa_context* context, const std::string& sink) {
    const pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, kStreamRate, kStreamChannels};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, "module-stream-restore.id", RestoreId(feed()->address()).c_str());
    stream = pa_stream_new_with_proplist(context, ("orlune from " + feed()->address()).c_str(),
                                         &spec, nullptr, properties);
    pa_proplist_free(properties);
    if (stream == nullptr) return false;
    pa_stream_set_state_callback(stream, &Stream::StateChanged, this);
    pa_stream_set_write_callback(stream, &Stream::Writable, this);
    pa_stream_set_moved_callback(stream, &Stream::Moved, this);
    pa_stream_set_latency_update_callback(stream, &Stream::TimingUpdated, this);
    pa_buffer_attr attributes = {};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = BytesOf(serverShare);
    // Starts playing with the first request's worth, whatever the server
    // asks for first.
    attributes.minreq = BytesOf(serverShare / 3);
    attributes.prebuf = attributes.minreq;
    attributes.fragsize = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    return pa_stream_connect_playback(stream, sink.empty() ? nullptr : sink.c_str(), &attributes,
                                      flags, nullptr, nullptr) == 0;
  }

  // What the server still has to play of this stream that tavrin controls,
  // in seconds: all it still has to play, less what the sink holds of its
  // own past an ordinary sound card's few milliseconds. False until the
  // server has told.
  bool ServerLatency(double* buffered) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) < 0) return false;
    const double total = negative ? 0 : static_cast<double>(usec) / 1e6;
    *buffered = std::max(0.0, total - SinkPastOrdinary());
    return true;
  }

  // What the sink holds of its own past an ordinary sink's, in seconds.
  double SinkPastOrdinary() const { return std::max(0.0, sinkOwn - kOrdinarySinkLatency); }

  // The server's reading of what the sink holds of its own comes with each
  // timing update and is not interpolated between them: it steps by a few
  // milliseconds as the sink renders, and followed as it is those steps
  // would steer the rate. It is smoothed; a change far past the steps (a
  // move) is taken at once. Until the stream plays it is not read: a sink
  // that is waking reports its longest latency meanwhile.
  void NoteSinkLatency() {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (timing == nullptr || timing->playing == 0) return;
    const double reading = static_cast<double>(timing->sink_usec) / 1e6;
    const bool jumped = sinkOwn < 0 || std::fabs(reading - sinkOwn) > kSinkLatencyJump;
    sinkOwn = jumped ? reading : sinkOwn + (reading - sinkOwn) * kSinkLatencySmoothing;
    if (!playingOnSink) playingOnSink = Clock::now();
  }

  // Once the stream's sound has played on its sink for long enough to tell
  // what the sink holds (as it starts, and after a move): where it plays,
  // and how far behind the listener hears it.
  void SayWherePlaying() {
    if (!placeUnsaid || !playout.playing() || !playingOnSink ||
        Clock::now() - *playingOnSink < kSinkLatencySettles) {
      return;
    }
    placeUnsaid = false;
    const char* sink = pa_stream_get_device_name(stream);
    const long sinkMs = std::lround(sinkOwn * 1000);
    const long pastTargetMs = std::lround(SinkPastOrdinary() * 1000);
    Note("playback: [" + feed()->address() + "]: playing on " + (sink != nullptr ? sink : "?") +
         ", " + std::to_string(std::lround(playout.targetSeconds() * 1000) + pastTargetMs) +
         " ms behind (the sink itself holds " + std::to_string(sinkMs) + ")");
  }

  // Fills what the server asks for.
  void Fill(size_t bytes) {
    const size_t frames = bytes / kFrameBytes;
    if (frames == 0) return;
    out.resize(frames * kStreamChannels);
    Playout::Output output;
    // Before its first write the stream holds nothing, and the server has
    // not timed it yet: sound that has waited while the stream opened
    // starts within this first request, rather than after a request's
    // worth of silence, late by as much.
    output.timed = ServerLatency(&output.seconds) || !written;
    output.clockOffset = sinkClock.offset();
    const auto now = Clock::now();
    playout.Render(out.data(), frames, output, now);
    pa_stream_write(stream, out.data(), frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    written = true;
    AskForTiming(now);
  }

  // The server times a stream of its own accord only every second and a
  // half once it plays, each time a millisecond or so off: too few for the
  // sink's clock (output_clock.h). It is asked each tenth of a second.
  void AskForTiming(Clock::time_point now) {
    if (now - timingAskedAt < kTimingEvery) return;
    timingAskedAt = now;
    pa_operation* asked = pa_stream_update_timing_info(stream, nullptr, nullptr);
    if (asked != nullptr) pa_operation_unref(asked);
  }

  static void Writable(pa_stream*, size_t bytes, void* self) {
    static_cast<Stream*>(self)->Fill(bytes);
  }

  // On another sink, its latency and where it plays are new.
  static void Moved(pa_stream*, void* self) {
    auto* us = static_cast<Stream*>(self);
    us->placeUnsaid = true;
    us->sinkOwn = -1;
    us->playingOnSink.reset();
    us->sinkClock.Restart();
  }

  static void TimingUpdated(pa_stream*, void* self) {
    auto* us = static_cast<Stream*>(self);
    us->NoteSinkLatency();
    us->NoteSinkClock();
    us->SayWherePlaying();
  }

  // While the stream's sound plays on an ordinary sink: what runs dry or is
  // not yet playing reads no clock, nor does a sink that holds much of its
  // own (a pipe's, a network's), which reads its streams in bursts.
  void NoteSinkClock() {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (timing == nullptr || timing->playing == 0 || !playout.playing() ||
        SinkPastOrdinary() > 0) {
      return sinkClock.Restart();
    }
    sinkClock.Note(static_cast<double>(pa_timeval_load(&timing->timestamp)) / 1e6,
                   static_cast<double>(timing->read_index) / kFrameBytes);
  }

  static void StateChanged(pa_stream* stream, void* self) {
    auto* us = static_cast<Stream*>(self);
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY:
        us->player.everPlayed_ = true;
        us->player.streamFailureSaid_ = false;
        break;
      case PA_STREAM_FAILED:
        us->player.StreamFailed(*us);
        break;
      default:
        break;
    }
  }

  Player& player;
  const double serverShare;  // s: what the sound server is asked to hold of the stream
  Playout playout;
  pa_stream* stream = nullptr;
  bool failed = false;
  bool placeUnsaid = true;
  bool written = false;  // to the stream since it was made
  Clock::time_point timingAskedAt;
  double sinkOwn = -1;  // s, smoothed; negative until the server has told
  std::optional<Clock::time_point> playingOnSink;  // its first reading there
  OutputClock sinkClock;
  std::vector<float> out;
};

Player::Player(PlaySettings settings)
    : settings_(std::move(settings)), feeds_([this] { Wake(); }) {}

Player::~Player() {
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  streams_.clear();
  EndContext();
  pa_mainloop_api* api = loop_ != nullptr ? pa_threaded_mainloop_get_api(loop_) : nullptr;
  if (wake_ != nullptr) api->io_free(wake_);
  if (tidy_ != nullptr) api->time_free(tidy_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool Player::Start() {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loop_ = pa_threaded_mainloop_new();
  if (wakeFd_ < 0 || loop_ == nullptr) return false;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  const auto woken = [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) {
    uint64_t count;
    if (read(fd, &count, sizeof count) < 0) return;  // woken for nothing
    static_cast<Player*>(self)->StreamEveryFeed();
  };
  wake_ = api->io_new(api, wakeFd_, PA_IO_EVENT_INPUT, woken, this);
  const auto tidy = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    static_cast<Player*>(self)->Tidy();
  };
  timeval when;
  tidy_ = api->time_new(api, pa_timeval_add(pa_gettimeofday(&when), kTidyUsec), tidy, this);
  Connect();
  return pa_threaded_mainloop_start(loop_) == 0;
}

// From the polling thread: a feed was made.
void Player::Wake() {
  const uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) return;  // the tidy-up makes its stream anyway
}

// On the playback thread, as every callback here, or before it runs.
void Player::Connect() {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tavrin");
  if (context_ == nullptr) return ServerAway();
  pa_context_set_state_callback(context_, &Player::ContextStateChanged, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) ServerAway();
}

void Player::ContextStateChanged(pa_context* context, void* self) {
  auto* player = static_cast<Player*>(self);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      if (player->awaySaid_) Note("playback: reached the sound server; playing");
      player->awaySaid_ = false;
      player->StreamEveryFeed();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      player->ServerAway();
      break;
    default:
      break;
  }
}

// No sound server, or it went: said once, tried again in a second. The
// streams went with it.
void Player::ServerAway() {
  // The cause first: ending the streams leaves the context's error at theirs.
  const std::string why =
      context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "out of memory";
  EndStreams();
  if (!awaySaid_) {
    Note(everPlayed_ ? "playback: the sound server went away (" + why +
                           "); receiving goes on, and playing starts again once it is back"
                     : "playback: no sound server to play to (" + why +
                           "); receiving goes on, and playing starts once there is one");
    awaySaid_ = true;
  }
  RetryLater();
}

// One retry pending at a time, however the failure is noticed; the old
// connection ends in the timer's callback, not in its own.
void Player::RetryLater() {
  if (retryPending_) return;
  retryPending_ = true;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  const auto retry = [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
    api->time_free(event);
    auto* player = static_cast<Player*>(self);
    player->retryPending_ = false;
    player->EndContext();
    player->Connect();
  };
  timeval when;
  api->time_new(api, pa_timeval_add(pa_gettimeofday(&when), kRetryUsec), retry, this);
}

// A stream for every feed that has none, while the server is there.
void Player::StreamEveryFeed() {
  if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
  for (const auto& feed : feeds_.All()) {
    const bool streamed = std::any_of(streams_.begin(), streams_.end(),
                                      [&](const auto& stream) { return stream->feed() == feed; });
    if (streamed) continue;
    auto stream = std::make_unique<Stream>(*this, feed);
    if (stream->Open(context_, settings_.sink)) streams_.push_back(std::move(stream));
  }
}

// A stream the server would not play (no such sink, say): said once; the
// tidy-up tries again.
void Player::StreamFailed(Stream& stream) {
  if (!streamFailureSaid_) {
    Note("playback: cannot play " + stream.feed()->address() + " to " +
         (settings_.sink.empty() ? std::string("the default sink") : "sink " + settings_.sink) +
         " (" + pa_strerror(pa_context_errno(context_)) + "); trying again");
    streamFailureSaid_ = true;
  }
  stream.failed = true;
}

// Once a second: lets go of the feeds of senders long gone and of failed
// streams, and gives a stream to every feed that lacks one.
void Player::Tidy() {
  // A gone sender's stream goes with its feed, played out or not; the
  // server keeps its volume for when it comes back later (RestoreId). What
  // the feeds held goes back to the system, not only to the heap.
  if (feeds_.LetGoEndedBefore(Clock::now() - PlaybackFeeds::kLingerAfterEnd) > 0) malloc_trim(0);
  const auto feeds = feeds_.All();
  streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                [&](const auto& stream) {
                                  return stream->failed || std::find(feeds.begin(), feeds.end(),
                                                                     stream->feed()) == feeds.end();
                                }),
                 streams_.end());
  StreamEveryFeed();
  timeval when;
  pa_threaded_mainloop_get_api(loop_)->time_restart(
      tidy_, pa_timeval_add(pa_gettimeofday(&when), kTidyUsec));
}

void Player::EndStreams() { streams_.clear(); }

// Ends the connection without a word from it: one ended on purpose reports
// no state change.
void Player::EndContext() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}
