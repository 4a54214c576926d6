#include "tavrin/receiving/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tavrin/common/note.h"

namespace {

constexpr auto kFirstBytesTimeout = std::chrono::seconds(10);
// orlune sends all the time, silence included, but not while it builds its
// capture again after the sound server or the device went away: a restart
// that takes several seconds must not cost it its connection.
constexpr auto kQuietSenderTimeout = std::chrono::seconds(30);
constexpr auto kRefusedHold = std::chrono::seconds(1);
// Out of file descriptors, the listener is tried again after this long even
// when none of tavrin's own has been freed.
constexpr auto kListenerPause = std::chrono::seconds(1);
// Refused connections held at once; past them, one is closed at once.
constexpr size_t kMostRefusedHeld = 64;
constexpr int kPollMs = 1000;
constexpr int kPollWhileHoldingMs = 100;

// A sender's address as text, without its port.
std::string SenderAddress(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  }
  return text;
}

std::string PeerName(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return "[" + SenderAddress(peer) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
  return SenderAddress(peer) + ":" + std::to_string(ntohs(v4->sin_port));
}

}  // namespace

using State = ConnectionState;

namespace {

// A waiting or receiving connection's socket is read; the others' are not.
bool SocketIsRead(State state) { return state == State::kWaiting || state == State::kReceiving; }

}  // namespace

struct Connection {
  Connection(int socket, int n, const sockaddr_storage& peerAddress, Clock::time_point now)
      : fd(socket),
        number(n),
        address(SenderAddress(peerAddress)),
        peer(PeerName(peerAddress)),
        since(now),
        lastBytes(now),
        guard(now) {}
  ~Connection() { CloseSocket(); }

  void CloseSocket() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void Enter(State next, Clock::time_point now) {
    state = next;
    since = now;
  }

  int fd;
  const int number;
  const std::string address;
  const std::string peer;
  State state = State::kWaiting;
  Clock::time_point since;  // when it entered its state
  Clock::time_point lastBytes;
  StreamStats stats;
  RateGuard guard;
  // What came before the first whole frame: the file is made only with it.
  std::vector<uint8_t> firstBytes;
  std::unique_ptr<Recording> recording;
  std::vector<std::shared_ptr<PlaybackFeed>> feeds;  // one for each player
  std::string how;  // how it ended, for its line
};

Receiver::Receiver(ReceiverSettings settings, const volatile sig_atomic_t& stopRequested,
                   std::vector<PlaybackFeeds*> feeds)
    : settings_(std::move(settings)),
      stopRequested_(stopRequested),
      feeds_(std::move(feeds)),
      completedFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Receiver::~Receiver() {
  if (completedFd_ >= 0) close(completedFd_);
}

void Receiver::Run(int listenFd) {
  while (!stopRequested_) Poll(listenFd);
  // A refused connection was said as it was refused, and has no line.
  std::vector<int> open;
  for (const auto& connection : connections_) {
    if (SocketIsRead(connection->state)) open.push_back(connection->number);
  }
  for (const int number : open) End(*Find(number), "");
  // Each recording completes its file as its thread ends.
  for (const auto& connection : connections_) {
    if (connection->state != State::kClosing) continue;
    connection->recording->Complete();
    PrintLine(*connection);
  }
  connections_.clear();
}

void Receiver::Poll(int listenFd) {
  const Clock::time_point before = Clock::now();
  if (listenerPaused_ && before - pausedAt_ >= kListenerPause) listenerPaused_ = false;
  std::vector<pollfd> waits = {{completedFd_, POLLIN, 0},
                               {listenerPaused_ ? -1 : listenFd, POLLIN, 0}};
  std::vector<int> polled;
  for (const auto& connection : connections_) {
    if (!SocketIsRead(connection->state)) continue;
    waits.push_back({connection->fd, POLLIN, 0});
    polled.push_back(connection->number);
  }
  const int timeout = Count(State::kRefused) > 0 ? kPollWhileHoldingMs : kPollMs;
  if (poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) {
    Note(std::string("poll: ") + strerror(errno));
    return;
  }
  if (stopRequested_) return;
  if ((waits[0].revents & POLLIN) != 0) {
    uint64_t completed;
    [[maybe_unused]] const ssize_t drained = read(completedFd_, &completed, sizeof completed);
  }
  // By number: receiving from one may end another.
  for (size_t i = 0; i < polled.size(); ++i) {
    if (waits[i + 2].revents == 0) continue;
    if (Connection* connection = Find(polled[i])) ReceiveSome(*connection);
  }
  if ((waits[1].revents & POLLIN) != 0) {
    Accept(listenFd, Clock::now());
  } else if (waits[1].fd >= 0) {
    outOfDescriptors_ = false;  // nobody waits to be accepted
  }
  Tend(Clock::now());
}

void Receiver::Accept(int listenFd, Clock::time_point now) {
  sockaddr_storage peer = {};
  socklen_t peerLength = sizeof peer;
  const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) {
      if (!outOfDescriptors_) Note("no file descriptor is free: new connections wait until one is");
      outOfDescriptors_ = true;
      listenerPaused_ = true;
      pausedAt_ = now;
    }
    return;
  }
  // Numbers count the connections of allowed senders; a stranger's is
  // negative, and never printed.
  const bool allowed = settings_.allowed.Allows(peer);
  if (allowed) MakeRoomToWait();
  const int number = allowed ? ++connectionsAccepted_ : -++strangersAccepted_;
  connections_.push_back(std::make_unique<Connection>(fd, number, peer, now));
  if (!allowed) Refuse(*connections_.back(), "not an allowed sender", now);
}

// Connections that have sent nothing never take a sender's place, and the
// oldest of them is let go when one more would pass the limit.
void Receiver::MakeRoomToWait() {
  if (Count(State::kWaiting) < static_cast<size_t>(settings_.maxSenders)) return;
  for (const auto& connection : connections_) {
    if (connection->state == State::kWaiting) {
      End(*connection, " (closed: sent nothing, and others wait)");
      return;
    }
  }
}

// A connection's first bytes make it a sender: it takes over from its
// address's earlier one, or is refused past the limit.
bool Receiver::BecomeSender(Connection& connection, Clock::time_point now) {
  Connection* earlier = nullptr;
  for (const auto& other : connections_) {
    if (other->state == State::kReceiving && other->address == connection.address) earlier = other.get();
  }
  if (earlier != nullptr) {
    End(*earlier, " (closed: a new sender took over)");
  } else if (Count(State::kReceiving) >= static_cast<size_t>(settings_.maxSenders)) {
    Refuse(connection,
           std::to_string(settings_.maxSenders) + " senders are being recorded already", now);
    return false;
  }
  connection.Enter(State::kReceiving, now);
  for (PlaybackFeeds* feeds : feeds_) connection.feeds.push_back(feeds->Resume(connection.address));
  return true;
}

void Receiver::ReceiveSome(Connection& connection) {
  const ssize_t n = recv(connection.fd, buffer_, sizeof buffer_, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    End(connection, "");
    return;
  }
  const Clock::time_point now = Clock::now();
  if (connection.state == State::kWaiting && !BecomeSender(connection, now)) return;
  connection.lastBytes = now;
  connection.stats.Add(buffer_, static_cast<size_t>(n), now);
  if (connection.guard.TooFast(connection.stats.bytes(), now)) {
    End(connection, " (closed: far faster than orlune sends)");
    return;
  }
  for (const auto& feed : connection.feeds) feed->Hand(buffer_, static_cast<size_t>(n), now);
  Record(connection, buffer_, static_cast<size_t>(n));
}

// The file is made once a whole frame has come: a connection that ends with
// less leaves none.
void Receiver::Record(Connection& connection, const uint8_t* bytes, size_t length) {
  if (settings_.out.empty()) return;
  if (connection.recording != nullptr) {
    connection.recording->Hand(bytes, length);
    return;
  }
  std::vector<uint8_t>& first = connection.firstBytes;
  first.insert(first.end(), bytes, bytes + length);
  if (first.size() < kFrameBytes) return;
  Recording::Plan plan;
  plan.out = settings_.out;
  plan.settings = settings_.recording;
  plan.connection = connection.number;
  plan.number = settings_.recording.overwrite ? connection.number : nextFile_.fetch_add(1);
  plan.nextNumber = &nextFile_;
  const int completed = completedFd_;
  plan.finished = [completed] {
    const uint64_t one = 1;
    if (write(completed, &one, sizeof one) < 0) return;  // the poll wakes in a second anyway
  };
  connection.recording = std::make_unique<Recording>(std::move(plan));
  connection.recording->Hand(first.data(), first.size());
  first.clear();
  first.shrink_to_fit();
}

// Each state's time-out, and the lines of connections whose files are
// complete.
void Receiver::Tend(Clock::time_point now) {
  std::vector<int> timedOut;
  std::vector<int> done;
  for (const auto& connection : connections_) {
    const auto inState = now - connection->since;
    switch (connection->state) {
      case State::kWaiting:
        if (inState > kFirstBytesTimeout) timedOut.push_back(connection->number);
        break;
      case State::kReceiving:
        if (now - connection->lastBytes > kQuietSenderTimeout) timedOut.push_back(connection->number);
        break;
      case State::kRefused:
        if (inState >= kRefusedHold) done.push_back(connection->number);
        break;
      case State::kClosing:
        if (connection->recording->complete()) done.push_back(connection->number);
        break;
    }
  }
  for (const int number : timedOut) {
    Connection& connection = *Find(number);
    End(connection, connection.state == State::kWaiting ? " (closed: sent nothing)"
                                                 : " (closed: sent nothing for 30 s)");
  }
  for (const int number : done) {
    Connection& connection = *Find(number);
    if (connection.state == State::kClosing) PrintLine(connection);
    Drop(connection);
  }
}

// Held unread for a while before it is closed; past the most held, closed
// at once.
void Receiver::Refuse(Connection& connection, const std::string& why, Clock::time_point now) {
  Note("refused " + connection.peer + ": " + why);
  if (Count(State::kRefused) >= kMostRefusedHeld) {
    Drop(connection);
    return;
  }
  connection.Enter(State::kRefused, now);
}

// Closes the connection. Its line is printed at once, or once its recording
// has completed its file.
void Receiver::End(Connection& connection, const std::string& how) {
  connection.CloseSocket();
  listenerPaused_ = false;  // a descriptor is free
  connection.how = how;
  for (const auto& feed : connection.feeds) feed->End(Clock::now());
  connection.feeds.clear();
  if (connection.recording == nullptr) {
    PrintLine(connection);
    Drop(connection);
    return;
  }
  connection.recording->Finish();
  connection.Enter(State::kClosing, Clock::now());
}

void Receiver::PrintLine(const Connection& connection) {
  std::string written;
  if (connection.recording != nullptr && !connection.recording->path().empty()) {
    written = ", written to " + connection.recording->path();
    if (!connection.recording->stopReason().empty()) written += " until recording stopped";
  }
  printf("Connection %d from %s: %s%s%s\n", connection.number, connection.peer.c_str(),
         connection.stats.Summary().c_str(), written.c_str(), connection.how.c_str());
  fflush(stdout);
}

void Receiver::Drop(const Connection& connection) {
  for (auto at = connections_.begin(); at != connections_.end(); ++at) {
    if (at->get() == &connection) {
      connections_.erase(at);
      listenerPaused_ = false;
      return;
    }
  }
}

Connection* Receiver::Find(int number) const {
  for (const auto& connection : connections_) {
    if (connection->number == number) return connection.get();
  }
  return nullptr;
}

size_t Receiver::Count(ConnectionState state) const {
  size_t count = 0;
  for (const auto& connection : connections_) count += connection->state == state ? 1 : 0;
  return count;
}
