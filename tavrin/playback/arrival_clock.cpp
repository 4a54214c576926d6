#include "tavrin/playback/arrival_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tavrin/common/stream_format.h"
#include "tavrin/playback/line_fit.h"

namespace {

constexpr double kBlockSeconds = 0.5;
constexpr size_t kBlocksKept = 20;  // ten seconds
// A line through fewer blocks than these (a second and a half) says little.
constexpr size_t kLeastBlocksFitted = 4;
// An earliest arrival this far above the line through the others was held
// back for the whole block (a stall): it is left out of the fit.
constexpr double kHeldBlockSeconds = 0.002;
// A sender much further off than the rate control's bound plays wrong
// however it is measured.
constexpr double kMostSenderOffset = 0.002;
constexpr double kPacketSeconds = static_cast<double>(kPacketFrames) / kStreamRate;

struct Line {
  double intercept = 0;
  double slope = 0;
};

// The least-squares line through the blocks that are not left out.
template <typename Blocks>
Line Fit(const Blocks& blocks, const std::vector<bool>& left) {
  LineFit fit(blocks.front().at, 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!left[i]) fit.Add(blocks[i].at, blocks[i].offset);
  }
  Line line;
  if (!fit.fitted()) return line;
  line.slope = fit.slope();
  line.intercept = fit.At(0);
  return line;
}

}  // namespace

double ArrivalClock::Offset(double at, double frame) const { return at - frame / kStreamRate; }

double ArrivalClock::Arrived(double at, double first, double end) {
  if (blockOpen_ && at - blockStart_ >= kBlockSeconds) CloseBlock();
  const double offset = Offset(at, end);
  if (!blockOpen_) {
    blockOpen_ = true;
    blockStart_ = at;
    block_ = {at, offset};
  } else if (offset < block_.offset) {
    block_ = {at, offset};
  }
  return std::max(0.0, LatenessOf(at, first) - kPacketSeconds);
}

double ArrivalClock::LatenessOf(double at, double end) const {
  return std::max(0.0, Offset(at, end) - EarliestOffsetAt(at));
}

void ArrivalClock::Restart() {
  blocks_.clear();
  blockOpen_ = false;
}

double ArrivalClock::EarliestOffsetAt(double at) const {
  double earliest = block_.offset - senderOffset_ * (at - block_.at);
  for (const Earliest& block : blocks_) {
    earliest = std::min(earliest, block.offset - senderOffset_ * (at - block.at));
  }
  return earliest;
}

void ArrivalClock::CloseBlock() {
  blocks_.push_back(block_);
  while (blocks_.size() > kBlocksKept) blocks_.pop_front();
  blockOpen_ = false;
  FitRate();
}

// The offset falls as fast as the sender's clock runs ahead of this one's:
// the line's slope is the sender's offset, negated. Blocks held back
// entirely are left out, the furthest above the line first.
void ArrivalClock::FitRate() {
  if (blocks_.size() < kLeastBlocksFitted) return;
  std::vector<bool> left(blocks_.size(), false);
  size_t kept = blocks_.size();
  Line line = Fit(blocks_, left);
  while (kept > kLeastBlocksFitted) {
    size_t worst = 0;
    double worstAbove = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const double above = blocks_[i].offset - (line.intercept + line.slope * blocks_[i].at);
      if (!left[i] && above > worstAbove) {
        worstAbove = above;
        worst = i;
      }
    }
    if (worstAbove <= kHeldBlockSeconds) break;
    left[worst] = true;
    --kept;
    line = Fit(blocks_, left);
  }
  senderOffset_ = std::clamp(-line.slope, -kMostSenderOffset, kMostSenderOffset);
}
