// A link of a test's own between two network namespaces, the sender's and
// the receiver's, that delays, jitters and loses packets (impaired-link).
// Needs root; gone with the object, or, if its process is killed first,
// with the next link made.
#pragma once

#include <string>

class ImpairedLink {
 public:
  static constexpr const char* kSenderAddress = "10.77.0.1";
  static constexpr const char* kReceiverAddress = "10.77.0.2";

  ImpairedLink() = default;
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;
  ~ImpairedLink();

  // Makes the namespaces and the link between them; false if it could not.
  // `roomForStalls`: its queues long enough that Stalls() loses nothing.
  bool Up(bool roomForStalls = false);
  const std::string& sender() const { return sender_; }
  const std::string& receiver() const { return receiver_; }
  // Where it lives (its switch's and filter's process ids among the rest).
  const std::string& folder() const { return folder_; }

  // Each packet `ms` late both ways, give or take `jitterMs`, in the order
  // sent. At 0 the filter passes packets straight on, ahead of those it
  // still holds: TCP takes the jump for losses and now and then stalls for
  // its 200 ms time-out, so a link that calms down mid-stream goes to 1.
  bool Delay(int ms, int jitterMs = 0);
  // This share of the sender's packets lost; 100 cuts the link.
  bool Loss(double percent);
  // Everything held for 20-60 ms every 0.5-3 s at random, as Wi-Fi holds a
  // station's packets, and then let go at once; none lost on a link made
  // with room for them. Off, or on.
  bool Stalls(bool on);

 private:
  bool Run(const std::string& arguments) const;

  std::string folder_;
  std::string sender_;
  std::string receiver_;
};
