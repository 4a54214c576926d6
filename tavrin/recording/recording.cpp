/*
 * The polling thread queues chunks under a mutex, and the recording's own thread takes the whole
 * queue at once and writes it with the mutex released. Apart from the queue and its flags, the
 * work belongs to that thread: it alone creates, writes and closes the sink. Others may read the
 * sink's results only after complete_ is set.
 */
#include "tavrin/recording/recording.h"

#include "tavrin/common/note.h"

namespace {

constexpr auto kCheckpointWait = std::chrono::seconds(1);

}  // namespace

// thread_ is the last member declared, so everything Run uses is built before it starts.
Recording::Recording(Plan plan) : plan_(std::move(plan)), thread_(&Recording::Run, this) {}

Recording::~Recording() { Complete(); }

void Recording::Complete() {
  Finish();
  // Once joined the thread is no longer joinable, so the destructor may call Complete again.
  if (thread_.joinable()) thread_.join();
}

void Recording::Hand(const uint8_t* bytes, size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (overflowed_) return;
    if (waitingBytes_ + length > kMostWaitingBytes) {
      // Dropping the queue and refusing all later chunks keeps gaps out of the file: it ends early
      // instead.
      overflowed_ = true;
      waiting_.clear();
      waitingBytes_ = 0;
    } else {
      waiting_.emplace_back(bytes, bytes + length);
      waitingBytes_ += length;
    }
  }
  wake_.notify_one();
}

void Recording::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_one();
}

void Recording::Run() {
  Create();
  for (;;) {
    std::vector<std::vector<uint8_t>> taken;
    bool finishing = false;
    bool overflowed = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The timeout lets a checkpoint run even when no bytes arrive.
      wake_.wait_for(lock, kCheckpointWait, [&] { return !waiting_.empty() || finishing_; });
      taken.swap(waiting_);
      waitingBytes_ = 0;
      // Read under the same lock as the swap, so when it is true the batch holds everything handed
      // over before Finish.
      finishing = finishing_;
      overflowed = overflowed_;
    }
    for (const auto& bytes : taken) Write(bytes);
    if (overflowed) {
      StopRecording("its disk did not keep up (" +
                    std::to_string(kMostWaitingBytes / kStreamBytesPerSecond) +
                    " s of audio waiting)");
    }
    sink_.Checkpoint(std::chrono::steady_clock::now());
    if (finishing) break;
  }
  if (!sink_.path().empty() && !sink_.Close([this] { return FreeName(); })) {
    Note("cannot complete " + sink_.path());
  }
  // The release store comes after the last change to sink_ and pairs with the acquire in
  // complete().
  complete_.store(true, std::memory_order_release);
  if (plan_.finished) plan_.finished();
}

// The name given out, or, when something is there, the first free one from
// the last one given out on.
void Recording::Create() {
  const std::string wanted = NumberedPath(plan_.out, plan_.number);
  // fetch_add gives each search its own number: if "cap-2.wav" is taken and the counter is at 5,
  // "cap-5.wav" is tried next.
  for (int number = plan_.number;; number = plan_.nextNumber->fetch_add(1)) {
    const std::string path = NumberedPath(plan_.out, number);
    std::string error;
    const StreamSink::Created created = sink_.Create(path, plan_.settings, &error);
    if (created == StreamSink::Created::kExists) continue;
    if (created == StreamSink::Created::kFailed) {
      Note(error + "; connection " + std::to_string(plan_.connection) + " is not recorded");
      return;
    }
    if (path != wanted) Note(wanted + " is taken: recording to " + path);
    return;
  }
}

void Recording::Write(const std::vector<uint8_t>& bytes) {
  if (sink_.recording() && !sink_.Write(bytes.data(), bytes.size())) NoteTheStop();
}

void Recording::StopRecording(const std::string& reason) {
  // overflowed_ stays set, so Run comes here on every later pass; this keeps the note to one.
  if (!sink_.recording()) return;
  sink_.Stop(reason);
  NoteTheStop();
}

void Recording::NoteTheStop() {
  Note("stopped recording connection " + std::to_string(plan_.connection) + " to " +
       sink_.path() + " after " + std::to_string(sink_.bytesKept()) + " bytes: " +
       sink_.stopReason());
}

// A free name for a recording too short to replace the file at its own.
std::string Recording::FreeName() {
  return NumberedPath(plan_.out, plan_.nextNumber->fetch_add(1));
}
