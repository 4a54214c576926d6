// One connection's recording, written by a thread of its own, so that a slow
// disk holds up neither the network nor any other recording. The polling
// thread hands it what arrives; the recording's thread makes the file (at the
// first free name), writes it, checkpoints it every second and completes it.
// What waits to be written is bounded: a recording whose disk cannot keep up
// stops, and the connection goes on being received. Its notes (a name taken,
// a recording stopped) go to standard error from its thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/recording/stream_sink.h"

class Recording {
 public:
  struct Plan {
    std::string out;  // the name the recordings are numbered after
    StreamSink::Settings settings;
    int connection = 0;  // the connection's number, for notes
    // The number of the name to record to, given out in the order the
    // recordings start: the connection's own with --overwrite.
    int number = 1;
    // Shared by every recording: where the search for a free name goes on.
    std::atomic<int>* nextNumber = nullptr;
    // Called on the recording's thread once the file is complete.
    std::function<void()> finished;
  };
  // Bytes that may wait to be written before the recording stops: 12 s of
  // the stream.
  static constexpr size_t kMostWaitingBytes = 12 * kStreamBytesPerSecond;

  explicit Recording(Plan plan);
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // Completes the file first, if that has not been waited for.
  ~Recording();

  // From the polling thread: bytes that arrived. When they do not fit in
  // what may wait, the recording stops with what it has, and says why.
  void Hand(const uint8_t* bytes, size_t length);
  // From the polling thread: nothing more comes. The thread writes what
  // waits, completes the file and calls `finished`.
  void Finish();
  // Finish, and wait until the file is complete.
  void Complete();

  // Once `finished` has been called: the file's name ("" when nothing was
  // recorded) and why recording stopped early ("" when it did not).
  bool complete() const { return complete_.load(std::memory_order_acquire); }
  const std::string& path() const { return sink_.path(); }
  const std::string& stopReason() const { return sink_.stopReason(); }

 private:
  void Run();
  void Create();
  void Write(const std::vector<uint8_t>& bytes);
  // Stops a recording that is going on, and says why.
  void StopRecording(const std::string& reason);
  void NoteTheStop();
  std::string FreeName();

  const Plan plan_;
  StreamSink sink_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::vector<uint8_t>> waiting_;
  size_t waitingBytes_ = 0;
  bool finishing_ = false;
  bool overflowed_ = false;

  std::atomic<bool> complete_{false};
  std::thread thread_;
};
