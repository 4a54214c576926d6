#include "tavrin/web/browser_player.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tavrin/common/clock_seconds.h"
#include "tavrin/common/stream_format.h"
#include "tavrin/playback/latency_policy.h"

namespace {

// Each time the worklet runs dry its share grows, up to a tenth of a
// second: a busy or slow browser needs more. Less than a render quantum's
// worth is not worth a message.
constexpr double kShareStepSeconds = 0.005;
constexpr double kMostShareSeconds = 0.100;
// A share it has not needed all of comes back down, in steps, after this
// long without running dry (a tab that was in the background, a phone that
// was busy for a while): by what the worklet still held at the lowest, at
// the end of each burst, less what it keeps for the way there.
constexpr double kShareCalmSeconds = 60;
constexpr double kShareSlackKeptSeconds = 0.005;
// What it holds as it catches up after running dry tells nothing of what
// it needs.
constexpr double kShareSettlingSeconds = 3;
constexpr size_t kLeastSentFrames = 128;
// A browser that says it holds more than a second of its own is not believed.
constexpr double kMostDeviceSeconds = 1.0;

bool ParseCount(const char*& at, uint64_t* value) {
  if (*at != ' ') return false;
  ++at;
  if (*at < '0' || *at > '9') return false;
  char* end = nullptr;
  errno = 0;
  *value = strtoull(at, &end, 10);
  if (errno != 0) return false;
  at = end;
  return true;
}

}  // namespace

bool ParseBrowserReport(const std::string& text, BrowserReport* report) {
  if (text.size() < 2 || text[0] != 'r') return false;
  const char* at = text.c_str() + 1;
  uint64_t deviceMicros = 0;
  if (!ParseCount(at, &report->played) || !ParseCount(at, &report->received) ||
      !ParseCount(at, &report->queued) || !ParseCount(at, &deviceMicros) ||
      !ParseCount(at, &report->gaps) || *at != '\0') {
    return false;
  }
  report->deviceSeconds = std::min(static_cast<double>(deviceMicros) / 1e6, kMostDeviceSeconds);
  return true;
}

bool BrowserPlayer::Hears(const std::string& address) const {
  return chosen_.empty() || chosen_ == address;
}

void BrowserPlayer::Follow(const std::vector<std::shared_ptr<PlaybackFeed>>& relays) {
  relays_ = relays;
  senders_.clear();
  for (const auto& relay : relays) senders_.push_back(relay->address());
  // The target covers what the browser's output holds: known once it says.
  if (!reported_) return;
  // A source goes with its relay, or when it is no longer chosen.
  sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                [&](const Source& source) {
                                  const auto relay = source.relay.lock();
                                  return relay == nullptr ||
                                         std::find(relays.begin(), relays.end(), relay) ==
                                             relays.end() ||
                                         !Hears(relay->address());
                                }),
                 sources_.end());
  for (const auto& relay : relays) {
    if (!Hears(relay->address())) continue;
    const bool tapped = std::any_of(sources_.begin(), sources_.end(), [&](const Source& source) {
      return source.relay.lock() == relay;
    });
    if (tapped) continue;
    auto playout = std::make_unique<Playout>(
        relay->Tap(), TargetOf(settings_, deviceSeconds_ + shareSeconds_));
    playout->Quiet();  // the page shows the latency; twenty browsers would say it twenty times
    sources_.push_back({relay, std::move(playout)});
  }
}

void BrowserPlayer::Heard(const BrowserReport& report, Clock::time_point now) {
  clock_.Note(SecondsOf(now), static_cast<double>(report.played));
  // What is sent and not yet taken is on its way; a browser that says it
  // took more than it was sent is not believed.
  const uint64_t onTheWay = sent_ - std::min(report.received, sent_);
  held_ = onTheWay + std::min<uint64_t>(report.queued, kStreamRate);
  // Only a gap while it was being sent sound says its share is short: with
  // nothing to send (no sender), it runs dry by itself.
  const bool ranDry = report.gaps > gaps_ && sending_;
  gaps_ = report.gaps;
  const double shareBefore = shareSeconds_;
  FollowTheBrowser(ranDry, static_cast<double>(report.queued) / kStreamRate, SecondsOf(now));
  if (shareSeconds_ != shareBefore || report.deviceSeconds != deviceSeconds_) {
    deviceSeconds_ = report.deviceSeconds;
    for (const Source& source : sources_) {
      source.playout->OutputHolds(deviceSeconds_ + shareSeconds_);
    }
  }
  if (!reported_) {
    reported_ = true;
    Follow(relays_);
  }
}

// The share grows at once each time the worklet runs dry while it is sent
// sound; once it has played a while without, it comes down by what it did
// not need of it (`queued`, what it holds at a report, at a burst's end),
// from a few seconds after it last ran dry. While nothing is sent (no
// sender), nothing is learnt: the minute starts again.
void BrowserPlayer::FollowTheBrowser(bool ranDry, double queued, double now) {
  if (calmSince_ < 0 || ranDry || !sending_) {
    if (ranDry) shareSeconds_ = std::min(shareSeconds_ + kShareStepSeconds, kMostShareSeconds);
    calmSince_ = now;
    leastQueued_ = kMostShareSeconds;
    return;
  }
  if (now - calmSince_ >= kShareSettlingSeconds) leastQueued_ = std::min(leastQueued_, queued);
  if (now - calmSince_ < kShareCalmSeconds) return;
  const double steps = std::floor((leastQueued_ - kShareSlackKeptSeconds) / kShareStepSeconds);
  if (steps >= 1) {
    shareSeconds_ = std::max(shareSeconds_ - steps * kShareStepSeconds, kLeastShareSeconds);
  }
  calmSince_ = now;
  leastQueued_ = kMostShareSeconds;
}

void BrowserPlayer::Render(Clock::time_point now, std::vector<float>* out) {
  out->clear();
  sending_ = !sources_.empty();
  if (!reported_ || sources_.empty()) return;
  const double heldSeconds = static_cast<double>(held_) / kStreamRate;
  const double wanted = shareSeconds_ - heldSeconds;
  const auto frames = static_cast<size_t>(std::max(0.0, wanted) * kStreamRate);
  if (frames < kLeastSentFrames) return;
  Playout::Output output;
  output.timed = true;
  output.seconds = heldSeconds + deviceSeconds_;
  output.clockOffset = clock_.offset();
  out->assign(frames * kStreamChannels, 0.0f);
  scratch_.resize(out->size());
  for (const Source& source : sources_) {
    source.playout->Render(scratch_.data(), frames, output, now);
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] += scratch_[i];
  }
  if (sources_.size() > 1) {
    for (float& sample : *out) sample = std::clamp(sample, -1.0f, 1.0f);
  }
  sent_ += frames;
  held_ += frames;
}

std::string BrowserPlayer::Status() const {
  std::string status = "{\"senders\":[";
  for (size_t i = 0; i < senders_.size(); ++i) {
    // Addresses are digits, letters, '.', ':' and '%': nothing to escape.
    status += (i > 0 ? ",\"" : "\"") + senders_[i] + "\"";
  }
  double target = 0;
  for (const Source& source : sources_) target = std::max(target, source.playout->targetSeconds());
  return status + "],\"latencyMs\":" + std::to_string(static_cast<int>(target * 1000 + 0.5)) + "}";
}
