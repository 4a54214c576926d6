// Where one connection's stream goes: a recording whose header (see
// wave_header.h) is brought up to date and onto the disk every second, so
// that a killed tavrin or a power cut leaves a file that plays up to its last
// second; or the raw bytes. A file is only ever created new: an earlier
// recording, or a link, at the path is never written through. To replace
// one, the recording goes to a new file beside it, which takes its name only
// once a whole second of its audio is on the disk: a stray connection, or a
// recording that is refused or fails first, leaves the old one as it was,
// and a shorter recording is kept under a free name of its own. The header
// counts whole frames, and a recording is cut to them when it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tavrin/common/stream_format.h"

class StreamSink {
 public:
  struct Settings {
    bool raw = false;        // the bytes without a header
    bool overwrite = false;  // replace what is at the path (a link itself, not its target)
    // Recording stops before the free space of the file's filesystem would
    // drop below this. A file is not made where fewer than a hundredth of
    // the filesystem's inodes (at most 1,000) are free.
    uint64_t minFreeBytes = 0;
  };
  enum class Created { kYes, kExists, kFailed };

  StreamSink() = default;
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;
  ~StreamSink();

  // kExists when something is at `path` already (never with overwrite);
  // kFailed, with the reason in `error`, when it cannot be recorded there.
  Created Create(const std::string& path, const Settings& settings, std::string* error);
  // Records the bytes; false once recording has stopped, this time or
  // before: the file keeps what was written, and stopReason() says why.
  bool Write(const uint8_t* bytes, size_t length);
  // Brings the header up to date and onto the disk, at most once a second;
  // a recording that replaces a file takes its name at the first that holds
  // a second of audio.
  void Checkpoint(std::chrono::steady_clock::time_point now);
  // Takes no more bytes; the file keeps what it has until Close.
  void Stop(const std::string& reason);
  // Completes the file, cut to whole frames. A recording that never took the
  // name it replaces is kept under the first of `freeName`'s names that is
  // free, or left out when it holds no whole frame. False when the file could
  // not be completed.
  bool Close(const std::function<std::string()>& freeName = {});

  bool recording() const { return fd_ >= 0 && stopReason_.empty(); }
  // Whole frames' bytes written so far.
  uint64_t bytesKept() const;
  // Where the recording is ("" before Create succeeds); after Close, where
  // it was kept ("" when it was left out).
  const std::string& path() const { return path_; }
  const std::string& stopReason() const { return stopReason_; }

 private:
  bool WriteHeader();
  bool BelowFreeSpaceFloor(size_t comingBytes) const;
  bool BelowFreeInodeFloor() const;
  bool TakeTheName();
  bool KeepUnderAFreeName(const std::function<std::string()>& freeName);

  int fd_ = -1;
  std::string path_;
  // Where the recording is written until it takes path_, when it replaces
  // what is there; empty once it has the name.
  std::string stagingPath_;
  Settings settings_;
  uint64_t dataBytes_ = 0;
  bool headerBehind_ = false;
  std::chrono::steady_clock::time_point lastCheckpoint_{};
  std::string stopReason_;
};

// Recording `n`'s file: the name as given for the first, then with "-n"
// before the extension ("cap.wav", "cap-2.wav", "cap-3.wav").
std::string NumberedPath(const std::string& path, int n);
