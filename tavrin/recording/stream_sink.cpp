#include "tavrin/recording/stream_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavrin/recording/wave_header.h"

namespace {

constexpr auto kCheckpointInterval = std::chrono::seconds(1);
// A recording replaces the file at its name once it holds this much: a
// second of the stream.
constexpr uint64_t kBytesToReplace = kStreamBytesPerSecond;
constexpr uint64_t kMostInodesKeptFree = 1000;
constexpr uint64_t kInodesKeptFreeDivisor = 100;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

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

StreamSink::Created StreamSink::Create(const std::string& path, const Settings& settings,
                                       std::string* error) {
  settings_ = settings;
  dataBytes_ = 0;
  stopReason_.clear();
  path_.clear();
  stagingPath_.clear();
  if (settings.overwrite) {
    // A name of its own beside the old file, made new (mkostemp's O_EXCL).
    std::string staging = path + ".partial-XXXXXX";
    fd_ = mkostemp(&staging[0], O_CLOEXEC);
    if (fd_ >= 0) {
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
  } else if (BelowFreeInodeFloor()) {
    *error = "not recording to " + path + ": too few files can still be made on its disk";
  } else if (!settings.raw && !WriteHeader()) {
    *error = "cannot write " + path + ": " + strerror(errno);
  } else {
    lseek(fd_, static_cast<off_t>(settings.raw ? 0 : kWaveHeaderBytes), SEEK_SET);
    path_ = path;
    return Created::kYes;
  }
  close(fd_);
  fd_ = -1;
  unlink(stagingPath_.empty() ? path.c_str() : stagingPath_.c_str());
  stagingPath_.clear();
  return Created::kFailed;
}

bool StreamSink::Write(const uint8_t* bytes, size_t length) {
  if (!recording()) return false;
  if (BelowFreeSpaceFloor(length)) {
    Stop("less than " + MiB(settings_.minFreeBytes) + " would be left free on its disk");
    return false;
  }
  size_t written = 0;
  const bool ok = WriteAll(fd_, bytes, length, &written);
  dataBytes_ += written;
  headerBehind_ = true;
  if (!ok) {
    Stop(std::string("write failed: ") + strerror(errno));
    return false;
  }
  return true;
}

void StreamSink::Checkpoint(std::chrono::steady_clock::time_point now) {
  if (fd_ < 0 || !headerBehind_ || now - lastCheckpoint_ < kCheckpointInterval) return;
  lastCheckpoint_ = now;
  headerBehind_ = false;
  if (!settings_.raw) WriteHeader();
  fdatasync(fd_);
  if (!stagingPath_.empty() && bytesKept() >= kBytesToReplace) TakeTheName();
}

void StreamSink::Stop(const std::string& reason) {
  if (stopReason_.empty()) stopReason_ = reason;
}

// Whole frames only: a partial one at the end is cut off, so no chunk ever
// has an odd length that would need a pad byte.
bool StreamSink::Close(const std::function<std::string()>& freeName) {
  if (fd_ < 0) return true;
  const off_t headerBytes = static_cast<off_t>(settings_.raw ? 0 : kWaveHeaderBytes);
  bool ok = ftruncate(fd_, headerBytes + static_cast<off_t>(bytesKept())) == 0;
  if (!settings_.raw) ok = WriteHeader() && ok;
  ok = fdatasync(fd_) == 0 && ok;
  ok = close(fd_) == 0 && ok;
  fd_ = -1;
  // Without a second of audio, the file it would have replaced stays as it
  // was.
  if (!stagingPath_.empty()) {
    ok = (bytesKept() >= kBytesToReplace ? TakeTheName() : KeepUnderAFreeName(freeName)) && ok;
  }
  stagingPath_.clear();
  return ok;
}

StreamSink::~StreamSink() { Close(); }

// Once a second of audio is on the disk, a recording that replaces an
// earlier one takes its name.
bool StreamSink::TakeTheName() {
  if (rename(stagingPath_.c_str(), path_.c_str()) != 0) {
    Stop("cannot replace " + path_ + ": " + strerror(errno));
    return false;
  }
  stagingPath_.clear();
  return true;
}

// A link at a name fails where anything is there already, so no file is
// ever replaced this way.
bool StreamSink::KeepUnderAFreeName(const std::function<std::string()>& freeName) {
  const std::string staging = stagingPath_;
  path_.clear();
  if (bytesKept() == 0 || !freeName) return unlink(staging.c_str()) == 0;
  for (;;) {
    const std::string name = freeName();
    if (link(staging.c_str(), name.c_str()) == 0) {
      path_ = name;
      return unlink(staging.c_str()) == 0;
    }
    if (errno != EEXIST) {
      path_ = staging;
      return false;
    }
  }
}

uint64_t StreamSink::bytesKept() const { return dataBytes_ / kFrameBytes * kFrameBytes; }

bool StreamSink::WriteHeader() {
  const auto header = WaveHeader(bytesKept());
  return pwrite(fd_, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
}

bool StreamSink::BelowFreeSpaceFloor(size_t comingBytes) const {
  if (settings_.minFreeBytes == 0) return false;
  struct statvfs disk;
  if (fstatvfs(fd_, &disk) != 0) return false;
  const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  return free < settings_.minFreeBytes || free - settings_.minFreeBytes < comingBytes;
}

bool StreamSink::BelowFreeInodeFloor() const {
  struct statvfs disk;
  if (fstatvfs(fd_, &disk) != 0 || disk.f_files == 0) return false;  // no inode count
  const uint64_t floor =
      std::min<uint64_t>(disk.f_files / kInodesKeptFreeDivisor, kMostInodesKeptFree);
  return disk.f_favail < floor;
}

std::string NumberedPath(const std::string& path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const size_t at = hasExtension ? dot : path.size();
  return path.substr(0, at) + "-" + std::to_string(n) + path.substr(at);
}
