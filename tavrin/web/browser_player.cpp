/*
 * Mixes the streams of several senders into one interleaved float buffer. Begin ties a sender's
 * number to a feed and gives a new feed its own playout; Hand and End reach the feed through that
 * number, while Render draws sound from the playouts and adds it up. The number goes at End, but
 * the playout stays until its feed is let go, so held sound can still play. No lock guards the
 * containers these methods share, so calls must not overlap.
 */
#include "tavrin/web/browser_player.h"

#include <algorithm>

#include "tavrin/common/stream_format.h"

namespace {

constexpr auto kTidyEvery = std::chrono::seconds(1);

}  // namespace

void BrowserPlayer::OutputHolds(double seconds) {
  if (seconds == outputSeconds_) return;
  outputSeconds_ = seconds;
  for (const Source& source : sources_) source.playout->OutputHolds(seconds);
}

void BrowserPlayer::Begin(uint32_t sender, const std::string& address, Clock::time_point now) {
  auto feed = feeds_.Resume(address);
  bySender_[sender] = feed;
  const bool known = std::any_of(sources_.begin(), sources_.end(),
                                 [&](const Source& source) { return source.feed == feed; });
  // A feed that already has a source keeps its playout; a second one would put the same feed into
  // the mix twice.
  if (known) return;
  auto playout = std::make_unique<Playout>(feed, TargetOf(settings_, outputSeconds_));
  playout->Quiet();  // the page shows the latency itself
  sources_.push_back({feed, std::move(playout)});
  LetGoEnded(now);
}

void BrowserPlayer::Hand(uint32_t sender, const uint8_t* bytes, size_t length,
                         Clock::time_point now) {
  const auto known = bySender_.find(sender);
  // Bytes for a number that has not begun, or has ended, are dropped.
  if (known != bySender_.end()) known->second->Hand(bytes, length, now);
}

void BrowserPlayer::End(uint32_t sender, Clock::time_point now) {
  const auto known = bySender_.find(sender);
  if (known == bySender_.end()) return;
  known->second->End(now);
  bySender_.erase(known);
}

void BrowserPlayer::EndAll(Clock::time_point now) {
  for (const auto& entry : bySender_) entry.second->End(now);
  bySender_.clear();
}

void BrowserPlayer::Render(float* out, size_t frames, Clock::time_point now) {
  std::fill(out, out + frames * kStreamChannels, 0.0f);
  Playout::Output output;
  output.timed = true;
  output.seconds = outputSeconds_;  // on the worklet's own clock: no offset
  scratch_.resize(frames * kStreamChannels);
  for (Source& source : sources_) {
    source.playout->Render(scratch_.data(), frames, output, now);
    for (size_t i = 0; i < scratch_.size(); ++i) out[i] += scratch_[i];
    const bool playing = source.playout->playing();
    // A stop is a gap only if the feed has not ended by `now`. wasPlaying changes after this test,
    // so one stop counts once.
    if (source.wasPlaying && !playing) {
      const auto lock = source.feed->Lock();
      if (!source.feed->EndedSince(now)) ++gaps_;
    }
    source.wasPlaying = playing;
  }
  // Two senders at 0.7 and 0.6 add up to 1.3, cut here to 1.0; a lone source passes as rendered.
  if (sources_.size() > 1) {
    for (size_t i = 0; i < scratch_.size(); ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  }
  if (now - lastTidy_ >= kTidyEvery) LetGoEnded(now);
}

// The senders gone for a while go with their playouts.
void BrowserPlayer::LetGoEnded(Clock::time_point now) {
  lastTidy_ = now;
  if (feeds_.LetGoEndedBefore(now - PlaybackFeeds::kLingerAfterEnd) == 0) return;
  const auto live = feeds_.All();
  // A source shares ownership of its feed, so a feed gone from feeds_ stays in memory at least
  // until its source is erased here.
  sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                [&](const Source& source) {
                                  return std::find(live.begin(), live.end(), source.feed) ==
                                         live.end();
                                }),
                 sources_.end());
}

double BrowserPlayer::latencySeconds() const {
  double latest = 0;
  for (const Source& source : sources_) {
    if (source.playout->playing()) latest = std::max(latest, source.playout->targetSeconds());
  }
  return latest;
}
