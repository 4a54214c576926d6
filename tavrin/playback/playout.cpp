#include "tavrin/playback/playout.h"

#include <algorithm>
#include <cmath>

#include "tavrin/common/clock_seconds.h"
#include "tavrin/common/note.h"
#include "tavrin/common/stream_format.h"

namespace {

// The longest step between two readings that the control loop integrates:
// a longer one (the output stopped asking) is no drift.
constexpr double kLongestStepSeconds = 0.1;

// The link is catching up after a stall once what arrives is this much
// less late than the latest of the stall.
constexpr double kCatchingUpSeconds = 0.020;
// Of a target that follows the link: its raises said at most this often.
constexpr double kRaiseSaidEverySeconds = 10;

double SecondsOf(size_t frames) { return static_cast<double>(frames) / kStreamRate; }

long Milliseconds(double seconds) { return std::lround(seconds * 1000); }

}  // namespace

Playout::Playout(std::shared_ptr<PlaybackFeed> feed, LatencyTarget target)
    : feed_(std::move(feed)),
      target_(target),
      lastReading_(Clock::now()) {
  const auto lock = feed_->Lock();
  feed_->SetMostHeld(MostHeldWhilePlaying(target_.most()));
  feed_->KeepArrivals(true);
}

Playout::~Playout() {
  const auto lock = feed_->Lock();
  feed_->SetMostHeld(0);
  feed_->KeepArrivals(false);
}

void Playout::Render(float* out, size_t frames, const Output& output, Clock::time_point now) {
  std::fill(out, out + frames * kStreamChannels, 0.0f);
  const size_t from = TakeTail(out, frames);
  std::string news;
  {
    const auto lock = feed_->Lock();
    news = FollowTheLink(now);
    if (!playing_ && output.timed) StartWhenDue(output.seconds, frames - from, now);
    if (playing_) Play(out, from, frames, output.clockOffset, now);
    if (output.timed) feed_->NoteServerLatency(output.seconds + SecondsOf(frames), now);
  }
  if (!news.empty() && !quiet_) Note(news);
}

// Under the feed's lock: how late the sound that arrived since the last
// request is moves the target, before anything is played or dropped by it.
// Returns what is to be said of the target, if anything.
std::string Playout::FollowTheLink(Clock::time_point now) {
  feed_->TakeArrivals(&arrivals_);
  for (const PlaybackFeed::Arrival& arrival : arrivals_) {
    if (arrival.newConnection) {
      clock_.Restart();
      // What still plays of the last connection carries the new one on.
      unheard_ = !playing_;
    }
    const double at = SecondsOf(arrival.at);
    const double lateness = clock_.Arrived(at, static_cast<double>(arrival.frame),
                                           static_cast<double>(arrival.end));
    newestLateness_ = clock_.LatenessOf(at, static_cast<double>(arrival.end));
    if (!playing_) worstWhileDry_ = std::max(worstWhileDry_, lateness);
    if (target_.Arrived(lateness, at)) {
      raiseUnsaid_ = true;
      heldBack_ = std::max(heldBack_, lateness);
    }
    backlogArrived_ = backlogArrived_ || target_.catchingUp();
  }
  return TargetNews(target_.Advance(SecondsOf(now)), SecondsOf(now));
}

std::string Playout::TargetNews(bool atFloor, double now) {
  if (!atFloor && (!raiseUnsaid_ || now - raiseSaidAt_ < kRaiseSaidEverySeconds)) return "";
  raiseUnsaid_ = false;
  const std::string sender = "playback: [" + feed_->address() + "]: latency ";
  const std::string target = std::to_string(Milliseconds(target_.seconds())) + " ms";
  if (atFloor) return sender + "back down to " + target;
  raiseSaidAt_ = now;
  const double heldBack = heldBack_;
  heldBack_ = 0;
  return sender + "raised to " + target + ": the link held audio back " +
         std::to_string(Milliseconds(heldBack)) + " ms";
}

// What was left of the last sound as it ran dry goes first; returns the
// frames it filled.
size_t Playout::TakeTail(float* out, size_t frames) {
  const size_t taken = std::min(frames, tail_.size() / kStreamChannels);
  std::copy(tail_.begin(), tail_.begin() + taken * kStreamChannels, out);
  tail_.erase(tail_.begin(), tail_.begin() + taken * kStreamChannels);
  return taken;
}

// Under the feed's lock, while silence plays: starts playing once the last
// frames to arrive have waited for the target, less how late they came
// once the link is catching up after a stall (what comes next comes
// sooner, and would pile up past the target), from within this request,
// after as much silence as they still have to wait. While the link falls
// further behind, they wait the whole target. A connection's first sound
// that has waited longer starts at the target.
void Playout::StartWhenDue(double outputSeconds, size_t frames, Clock::time_point now) {
  if (feed_->HeldFrames() == 0) return;
  const bool catchingUp = newestLateness_ < worstWhileDry_ - kCatchingUpSeconds;
  const double lateness = catchingUp ? newestLateness_ : 0;
  const auto dueIn = [&] {
    return target_.seconds() - lateness - feed_->LatencyStartingAt(now, outputSeconds);
  };
  double due = dueIn();
  if (due >= SecondsOf(frames)) return;
  if (due < 0 && unheard_) {
    SkipUnheard(-due);
    due = dueIn();
  }
  unheard_ = false;
  lead_ = due > 0 ? static_cast<size_t>(due * kStreamRate) : 0;
  feed_->StartPlaying(now, outputSeconds, SecondsOf(lead_));
  worstWhileDry_ = 0;
  playing_ = true;
  StartReadingAgain();
}

// Under the feed's lock, as a connection's first sound starts `seconds`
// past the target (the output took that long to open: 40 ms on PipeWire):
// what lies past it goes, silence first. Played late, it would take the
// rate seconds to come down, and none of it has been heard yet.
void Playout::SkipUnheard(double seconds) {
  const size_t held = feed_->HeldFrames();
  if (held <= kPacketFrames) return;
  const size_t past = std::min(static_cast<size_t>(seconds * kStreamRate), held - kPacketFrames);
  feed_->Dropped(DropFrames(feed_->samples(), feed_->first(), past));
}

// Under the feed's lock: what arrived while the latency jumped (a start, a
// drop) tells nothing of the clocks.
void Playout::StartReadingAgain() {
  double jumped = 0;
  feed_->TakeArrivalLatency(&jumped);
  control_.Restart();
}

// Under the feed's lock: resampled into `out` from frame `from` to
// `frames`, after the lead of silence a start leaves.
void Playout::Play(float* out, size_t from, size_t frames, double outputOffset,
                   Clock::time_point now) {
  const double target = target_.seconds();
  // An outage's backlog that came after playing started again is late past
  // use: it goes, as it would have had it come at once. Otherwise the wider
  // margin of a target that follows the link lets the rate play away what
  // a fall of the link's delay leaves held.
  const bool following = target_.following() && !backlogArrived_;
  backlogArrived_ = false;
  const double margin = following ? kFollowingDropMargin : kLeastDropMargin;
  const size_t dropping =
      FramesToDrop(feed_->LatestLatency(), target, feed_->HeldFrames(), margin);
  if (dropping > 0) {
    feed_->Dropped(DropFrames(feed_->samples(), feed_->first(), dropping));
    StartReadingAgain();
  }
  const double step =
      std::min(std::chrono::duration<double>(now - lastReading_).count(), kLongestStepSeconds);
  double arrived = 0;
  if (feed_->TakeArrivalLatency(&arrived)) {
    // Input frames per output frame: the sender's rate over the output's,
    // and faster while the target comes down.
    const double known = clock_.senderOffset() - outputOffset + target_.lowering();
    ratio_ = control_.Update(arrived, target, step, known);
    lastReading_ = now;
  }

  const size_t start = from + std::min(lead_, frames - from);
  lead_ = 0;
  const size_t made = start + Resample(out + start * kStreamChannels, frames - start);
  if (made < frames) RunDry(out, made, frames);
}

// Resamples what is held into `frames` frames at `into`, at the rate the
// control loop set; the resampler takes only what they need, and keeps no
// more than its filter's length. Returns the frames made.
size_t Playout::Resample(float* into, size_t frames) {
  resampler_.SetRatio(ratio_);
  size_t taken = feed_->HeldFrames();
  size_t made = frames;
  resampler_.Process(feed_->samples().data() + feed_->first(), &taken, into, &made);
  feed_->Consume(taken);
  return made;
}

// Ran dry: what the resampler holds of the last frames plays out (it is
// given silence after them), so that the sound ends where it ended rather
// than a filter's length early; silence follows, until the target's worth
// is held again. What does not fit in this request (`out` from `made` to
// `frames`) goes first in the next.
void Playout::RunDry(float* out, size_t made, size_t frames) {
  constexpr size_t kAfter = DriftResampler::kLookahead;
  const std::vector<float> after(kAfter * kStreamChannels, 0.0f);
  std::vector<float> played(2 * kAfter * kStreamChannels);
  size_t taken = kAfter;
  size_t count = 2 * kAfter;
  resampler_.Process(after.data(), &taken, played.data(), &count);
  const size_t fits = std::min(count, frames - made);
  std::copy(played.begin(), played.begin() + fits * kStreamChannels,
            out + made * kStreamChannels);
  tail_.assign(played.begin() + fits * kStreamChannels, played.begin() + count * kStreamChannels);
  resampler_.Reset();
  playing_ = false;
}
