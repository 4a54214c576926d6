// Where the stand-in lets a test watch and steer it: every platform call is
// reported as it is made, a chosen call can fail in place of doing its work,
// and a send can be cut short or held back. The controls themselves live in
// the tests' own library; the shipped programs install none, and then each
// of these costs one atomic load. May be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace standin {

class PlatformObserver {
 public:
  virtual bool Recording() = 0;
  virtual void Record(const char* entry) = 0;
  // True when the call `name` must fail now, with `result`.
  virtual bool TakeFailure(const char* name, int32_t* result) = 0;
  // How many of `length` bytes one send may take.
  virtual size_t SendLength(size_t length) = 0;
  // Runs before a send takes its bytes; may block, as a send does while the
  // socket's buffer is full.
  virtual void BeforeSend() = 0;
  // How long Sleep(`milliseconds`) lasts, in milliseconds.
  virtual double SleepMilliseconds(uint32_t milliseconds) = 0;

 protected:
  ~PlatformObserver() = default;
};

// Installs the observer for the rest of the process (null removes it).
void InstallObserver(PlatformObserver* observer);

// Reports "name", or "name(details)" with the details formatted printf-style
// only while an observer records.
void RecordCall(const char* name);
void RecordCall(const char* name, const char* detailsFormat, ...)
    __attribute__((format(printf, 2, 3)));
// RecordCall of "prefix" followed by "suffix", joined only while recording.
void RecordCallJoined(const char* prefix, const char* suffix);
bool TakeInjectedFailure(const char* name, int32_t* result);
size_t AllowedSendLength(size_t length);
void BeforeSend();
double SleepMilliseconds(uint32_t milliseconds);

}  // namespace standin
