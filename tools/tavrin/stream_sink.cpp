/*
 * Records one connection's bytes to a file, either raw or behind a WAVE header that is rewritten
 * as the data grows. Create makes the file and sets the offset to where data begins, Write
 * appends, Checkpoint brings header and disk up to date at most once a second, and Close completes
 * the file. When overwriting, bytes go to a staging file that is renamed over the old one after
 * the first successful write. An open fd_ means recording is under way; a failure goes through
 * Stop, which keeps the reason and closes, so later writes return false.
 */
#include "stream_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wave_header.h"

namespace {

constexpr auto kCheckpointInterval = std::chrono::seconds(1);
constexpr uint64_t kFrameBytes = 8;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

// Repeats short writes until all is out. On failure *written still holds what reached the file,
// and errno is set even when write returned 0, for the caller's message.
bool WriteAll(int fd, const uint8_t* bytes, size_t length, size_t* written) {
  *written = 0;
  while (*written < length) {
    const ssize_t n = write(fd, bytes + *written, length - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    *written += static_cast<size_t>(n);
  }
  return true;
}

std::string MiB(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kBytesPerMiB);
  return text;
}

}  // namespace

// Expects no file to be open, since fd_ is overwritten without closing. kExists leaves *error
// untouched, so the caller can try another name.
StreamSink::Created StreamSink::Create(const std::string& path, const Settings& settings,
                                       std::string* error) {
  settings_ = settings;
  dataBytes_ = 0;
  stopReason_.clear();
  path_ = path;
  stagingPath_.clear();
  if (settings.overwrite) {
    // A name of its own beside the old file, made new (mkostemp's O_EXCL).
    std::string staging = path + ".partial-XXXXXX";
    fd_ = mkostemp(&staging[0], O_CLOEXEC);
    if (fd_ >= 0) {
      // mkostemp creates the file readable by its owner alone; this gives it the mode of a
      // normally created recording.
      fchmod(fd_, 0644);
      stagingPath_ = staging;
    }
  } else {
    // O_EXCL: a file or a link already there (even one to nowhere) is left alone.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd_ < 0) {
    if (errno == EEXIST) return Created::kExists;
    *error = "cannot write " + path + ": " + strerror(errno);
    return Created::kFailed;
  }
  if (BelowFreeSpaceFloor(kWaveHeaderBytes)) {
    *error = "not recording to " + path + ": less than " + MiB(settings.minFreeBytes) +
             " free on its disk";
  } else if (!settings.raw && !WriteHeader()) {
    *error = "cannot write " + path + ": " + strerror(errno);
  } else {
    // WriteHeader uses pwrite, which doesn't move the offset, so data would otherwise land on top
    // of the header.
    lseek(fd_, static_cast<off_t>(settings.raw ? 0 : kWaveHeaderBytes), SEEK_SET);
    return Created::kYes;
  }
  close(fd_);
  fd_ = -1;
  unlink(stagingPath_.empty() ? path.c_str() : stagingPath_.c_str());
  stagingPath_.clear();
  return Created::kFailed;
}

bool StreamSink::Write(const uint8_t* bytes, size_t length) {
  if (fd_ < 0) return false;
  if (BelowFreeSpaceFloor(length)) {
    Stop("less than " + MiB(settings_.minFreeBytes) + " would be left free on its disk");
    return false;
  }
  size_t written = 0;
  const bool ok = WriteAll(fd_, bytes, length, &written);
  // Counts a partly failed write too, so the header Stop completes covers the bytes that did
  // arrive.
  dataBytes_ += written;
  headerBehind_ = true;
  if (!ok) {
    Stop(std::string("write failed: ") + strerror(errno));
    return false;
  }
  return TakeTheName();
}

void StreamSink::Checkpoint(std::chrono::steady_clock::time_point now) {
  if (fd_ < 0 || !headerBehind_ || now - lastCheckpoint_ < kCheckpointInterval) return;
  lastCheckpoint_ = now;
  headerBehind_ = false;
  if (!settings_.raw) WriteHeader();
  fdatasync(fd_);
}

// Whole frames only: a partial one at the end is cut off, so no chunk ever
// has an odd length that would need a pad byte.
bool StreamSink::Close() {
  if (fd_ < 0) return true;
  bool ok = true;
  if (!settings_.raw) {
    // Cuts before the header is written, so its sizes match the file. Raw files keep a partial
    // last frame.
    ok = ftruncate(fd_, static_cast<off_t>(kWaveHeaderBytes + WholeFrameBytes())) == 0;
    ok = WriteHeader() && ok;
  }
  ok = fdatasync(fd_) == 0 && ok;
  ok = close(fd_) == 0 && ok;
  fd_ = -1;
  // Never got its name: the file it would have replaced stays as it was.
  if (!stagingPath_.empty()) unlink(stagingPath_.c_str());
  stagingPath_.clear();
  return ok;
}

StreamSink::~StreamSink() { Close(); }

// Once the first data is on disk, a recording that replaces an earlier one
// takes its name.
bool StreamSink::TakeTheName() {
  if (stagingPath_.empty()) return true;
  // The data is flushed before the rename; otherwise a crash could leave the name on an empty file
  // with the old recording gone.
  if (fdatasync(fd_) != 0 || rename(stagingPath_.c_str(), path_.c_str()) != 0) {
    Stop("cannot replace " + path_ + ": " + strerror(errno));
    return false;
  }
  stagingPath_.clear();
  return true;
}

// Rounds down to whole frames: 8,005 bytes count as 8,000.
uint64_t StreamSink::WholeFrameBytes() const { return dataBytes_ / kFrameBytes * kFrameBytes; }

bool StreamSink::WriteHeader() {
  const auto header = WaveHeader(WholeFrameBytes());
  return pwrite(fd_, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
}

bool StreamSink::BelowFreeSpaceFloor(size_t comingBytes) const {
  if (settings_.minFreeBytes == 0) return false;
  struct statvfs disk;
  // If the free space can't be read, recording goes on.
  if (fstatvfs(fd_, &disk) != 0) return false;
  // f_bavail leaves out the blocks reserved for root.
  const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  return free < settings_.minFreeBytes + comingBytes;
}

void StreamSink::Stop(const std::string& reason) {
  stopReason_ = reason;
  Close();
}

std::string NumberedPath(const std::string& path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot in a folder name is no extension: "caps.d/take" becomes "caps.d/take-2".
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const size_t at = hasExtension ? dot : path.size();
  return path.substr(0, at) + "-" + std::to_string(n) + path.substr(at);
}
