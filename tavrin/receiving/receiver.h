// tavrin's receiving loop: one thread polls the listener and every
// connection and never waits on a disk; each recording is written by a thread
// of its own (recording.h). A connection is in one state at a time, each with
// a time-out of its own:
// - waiting: accepted, nothing received yet. Let go after 10 s, or when more
//   connections wait than the sender limit allows (the oldest first).
// - receiving: a sender, recorded when there is a file to record to. Closed
//   after 30 s without a byte.
// - refused: not allowed, or past the sender limit. Held unread for a second,
//   then closed, so that a refused sender that reconnects at once does so
//   about once a second.
// - closing: ended; its recording is being completed, and its line is
//   printed once it is.
#pragma once

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/playback/playback_feed.h"
#include "tavrin/receiving/sender_checks.h"
#include "tavrin/receiving/stream_stats.h"
#include "tavrin/recording/recording.h"

// What the receiving loop is asked to do.
struct ReceiverSettings {
  int maxSenders = 16;
  AllowList allowed;
  std::string out;  // the name recordings are numbered after; "" records nothing
  StreamSink::Settings recording;
};

using Clock = std::chrono::steady_clock;

enum class ConnectionState { kWaiting, kReceiving, kRefused, kClosing };
struct Connection;

class Receiver {
 public:
  // `feeds`: where every sender's audio plays, one for each player.
  Receiver(ReceiverSettings settings, const volatile sig_atomic_t& stopRequested,
           std::vector<PlaybackFeeds*> feeds = {});
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Serves senders on `listenFd` until a stop is requested, then completes
  // every recording.
  void Run(int listenFd);

 private:
  void Poll(int listenFd);
  void Accept(int listenFd, Clock::time_point now);
  void MakeRoomToWait();
  bool BecomeSender(Connection& connection, Clock::time_point now);
  void ReceiveSome(Connection& connection);
  void Record(Connection& connection, const uint8_t* bytes, size_t length);
  void Tend(Clock::time_point now);
  void Refuse(Connection& connection, const std::string& why, Clock::time_point now);
  void End(Connection& connection, const std::string& how);
  void PrintLine(const Connection& connection);
  void Drop(const Connection& connection);
  Connection* Find(int number) const;
  size_t Count(ConnectionState state) const;

  const ReceiverSettings settings_;
  const volatile sig_atomic_t& stopRequested_;
  const std::vector<PlaybackFeeds*> feeds_;
  std::vector<std::unique_ptr<Connection>> connections_;
  int connectionsAccepted_ = 0;
  int strangersAccepted_ = 0;
  std::atomic<int> nextFile_{1};
  // Written by a recording's thread as it completes its file.
  int completedFd_ = -1;
  // Out of file descriptors: the listener waits until one is free.
  bool listenerPaused_ = false;
  // Said so, until nobody waits to be accepted: while connections that
  // waited are taken one freed descriptor at a time, once.
  bool outOfDescriptors_ = false;
  Clock::time_point pausedAt_{};
  uint8_t buffer_[65536];
};
