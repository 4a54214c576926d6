#include "tavrin/web/web_listener.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "tavrin/common/stream_format.h"
#include "tavrin/web/web_assets.h"
#include "tavrin/web/web_key.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMostHeaderBytes = 8192;
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr size_t kMostMessageBytes = 1024;
// A browser that reads too slowly is sent at most this much audio ahead of
// what it has read (a quarter of a second of one sender, on top of what the
// system's socket buffer holds); past it the oldest goes.
constexpr size_t kMostQueuedAudioBytes = kStreamRate * kFrameBytes / 4;
constexpr auto kFollowEvery = std::chrono::milliseconds(500);
constexpr auto kTidyEvery = std::chrono::seconds(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// A request's path, and the key it shows ("" for none).
struct Target {
  std::string path;
  std::string key;
};

Target SplitTarget(beast::string_view target) {
  Target split;
  const size_t query = target.find('?');
  split.path = std::string(target.substr(0, query));
  if (query == beast::string_view::npos) return split;
  beast::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('&'), rest.size());
    const beast::string_view pair = rest.substr(0, end);
    if (pair.substr(0, 4) == "key=") split.key = std::string(pair.substr(4));
    rest = rest.substr(std::min(end + 1, rest.size()));
  }
  return split;
}

http::response<http::string_body> Response(const http::request<http::empty_body>& request,
                                           http::status status, const char* type,
                                           std::string body) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::server, "tavrin");
  response.set(http::field::cache_control, "no-store");
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Content-Type-Options", "nosniff");
  if (type != nullptr) {
    response.set(http::field::content_type, type);
    response.set("Content-Security-Policy",
                 "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
                 "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
  }
  response.keep_alive(request.keep_alive() && status == http::status::ok);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// The page, asking for its script with `key` (letters, digits, '-' and '_':
// nothing to escape).
std::string PageWithKey(const std::string& key) {
  std::string page = kWebPage;
  const std::string placeholder = "@KEY@";
  const size_t at = page.find(placeholder);
  if (at != std::string::npos) page.replace(at, placeholder.size(), key);
  return page;
}

// What a request that shows the key is answered with.
http::response<http::string_body> Asset(const http::request<http::empty_body>& request,
                                        const std::string& path, const std::string& key) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return Response(request, http::status::method_not_allowed, nullptr, "");
  }
  if (path == "/") {
    return Response(request, http::status::ok, "text/html; charset=utf-8", PageWithKey(key));
  }
  if (path == "/player.js") {
    return Response(request, http::status::ok, "text/javascript", kWebPlayerScript);
  }
  if (path == "/stream.js") {
    return Response(request, http::status::ok, "text/javascript", kWebStreamScript);
  }
  if (path == "/worklet.js") {
    return Response(request, http::status::ok, "text/javascript", kWebWorkletScript);
  }
  if (path == "/player.wasm") {
    return Response(request, http::status::ok, "application/wasm",
                    std::string(reinterpret_cast<const char*>(kWebPlayerModule),
                                kWebPlayerModuleSize));
  }
  return Response(request, http::status::not_found, nullptr, "");
}

sockaddr_storage PeerOf(const tcp::socket& socket) {
  sockaddr_storage peer = {};
  beast::error_code ec;
  const tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (!ec) memcpy(&peer, endpoint.data(), std::min<size_t>(endpoint.size(), sizeof peer));
  return peer;
}

std::string UrlHost(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// What a browser is sent over its WebSocket, besides the text of what there
// is to hear: binary messages, each a kind (a byte), three zero bytes and the
// sender's number (32 bits, little-endian), then
// - kBegin: the sender's address: its stream begins (again);
// - kAudio: the stream's bytes as the sender sent them, made audio;
// - kEnd: nothing more: its stream ended.
enum MessageKind : uint8_t { kBegin = 1, kAudio = 2, kEnd = 3 };

std::string MessageOf(MessageKind kind, uint32_t sender, size_t bodyBytes = 0) {
  std::string message(8, '\0');
  message.reserve(8 + bodyBytes);
  message[0] = static_cast<char>(kind);
  for (int byte = 0; byte < 4; ++byte) message[4 + byte] = static_cast<char>(sender >> (8 * byte));
  return message;
}

// A sender's stream as every browser is sent it: one tap of its feed, read
// on the web thread each time the polling thread hands it more.
struct Relay {
  uint32_t sender = 0;  // its number for the browsers
  std::shared_ptr<PlaybackFeed> feed;
  std::shared_ptr<PlaybackFeed> tap;
  uint64_t connections = 0;  // begun, as last forwarded
  bool ended = false;        // as last forwarded
  std::atomic<bool> readPending{false};
};

class BrowserSession;

}  // namespace

struct WebListener::Server {
  explicit Server(WebSettings given) : settings(std::move(given)) {}
  void Accept();
  void Tidy();
  void Follow();
  void FollowFeeds();
  void Tap(const std::shared_ptr<Relay>& relay);
  void Forward(Relay& relay);
  std::string Status() const;

  const WebSettings settings;
  PlaybackFeeds feeds{[] {}, true};
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::steady_timer tidy{io};
  asio::steady_timer follow{io};
  std::vector<std::shared_ptr<Relay>> relays;
  uint32_t lastSender = 0;
  std::vector<std::weak_ptr<BrowserSession>> sessions;
  std::thread thread;
};

namespace {

// A browser's WebSocket: what it chose to hear in, and out the settings its
// player plays by, what there is to hear, and each chosen sender's stream as
// it arrives.
class BrowserSession : public std::enable_shared_from_this<BrowserSession> {
 public:
  BrowserSession(tcp::socket socket, WebListener::Server& server)
      : ws_(std::move(socket)), server_(server) {}

  void Accept(const http::request<http::empty_body>& request) {
    // Each message goes as it is written: on a LAN a message is two full
    // segments and a short one, which Nagle's rule would hold back until
    // the browser acknowledges the rest.
    beast::error_code ignored;
    ws_.next_layer().set_option(tcp::no_delay(true), ignored);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMostMessageBytes);
    // A message is one frame, one write: the audio's are short.
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // What to play by, before anything to play; then the senders there are.
      const PlaySettings& play = self->server_.settings.playback;
      self->SendText(std::string("{\"play\":{\"followLink\":") +
                     (play.followLink ? "true" : "false") +
                     ",\"latencyMs\":" + std::to_string(play.latencyMs) + "}}");
      self->server_.sessions.push_back(self);
      self->server_.FollowFeeds();
      self->Read();
    });
  }

  // The senders there are, if that is news to this browser.
  void ShowSenders(const std::string& status) {
    if (status == shownStatus_) return;
    shownStatus_ = status;
    SendText(status);
  }

  // A chosen sender's audio, shared by every browser that hears it.
  void Forward(const Relay& relay, const std::shared_ptr<const std::string>& audio) {
    if (!Hears(relay.feed->address())) return;
    if (begun_.count(relay.sender) == 0) {
      begun_[relay.sender] = relay.feed->address();
      std::string begin = MessageOf(kBegin, relay.sender) + relay.feed->address();
      Send({Message::kControl, std::make_shared<const std::string>(std::move(begin))});
    }
    Send({Message::kAudio, audio});
  }

  // The sender's stream ended, or begins again from the next audio on.
  void Ended(uint32_t sender) {
    if (begun_.erase(sender) == 0) return;
    Send({Message::kControl, std::make_shared<const std::string>(MessageOf(kEnd, sender))});
  }
  void BeginsAgain(uint32_t sender) { begun_.erase(sender); }

 private:
  struct Message {
    enum Kind { kText, kControl, kAudio } kind;
    std::shared_ptr<const std::string> bytes;
  };

  bool Hears(const std::string& address) const { return chosen_.empty() || chosen_ == address; }

  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Heard(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      self->Read();
    });
  }

  // "l ADDRESS" hears that sender only, "l *" every one.
  void Heard(const std::string& text) {
    if (!ws_.got_text() || text.rfind("l ", 0) != 0) return;
    chosen_ = text == "l *" ? "" : text.substr(2);
    std::vector<uint32_t> unheard;
    for (const auto& entry : begun_) {
      if (!Hears(entry.second)) unheard.push_back(entry.first);
    }
    for (const uint32_t sender : unheard) Ended(sender);
  }

  void SendText(std::string text) {
    Send({Message::kText, std::make_shared<const std::string>(std::move(text))});
  }

  void Send(Message message) {
    if (message.kind == Message::kAudio) queuedAudioBytes_ += message.bytes->size();
    queue_.push_back(std::move(message));
    if (queuedAudioBytes_ > kMostQueuedAudioBytes) DropQueuedAudio();
    if (!writing_) WriteNext();
  }

  // A browser this far behind has the audio it has not been written dropped,
  // every sender's, and each begins again with what comes next.
  void DropQueuedAudio() {
    const auto from = queue_.begin() + (writing_ ? 1 : 0);
    queue_.erase(std::remove_if(from, queue_.end(),
                                [](const Message& queued) { return queued.kind == Message::kAudio; }),
                 queue_.end());
    const bool writingAudio = writing_ && queue_.front().kind == Message::kAudio;
    queuedAudioBytes_ = writingAudio ? queue_.front().bytes->size() : 0;
    begun_.clear();
  }

  void WriteNext() {
    writing_ = true;
    ws_.text(queue_.front().kind == Message::kText);
    ws_.async_write(asio::buffer(*queue_.front().bytes),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (self->queue_.front().kind == Message::kAudio) {
                        self->queuedAudioBytes_ -= self->queue_.front().bytes->size();
                      }
                      self->queue_.pop_front();
                      self->writing_ = false;
                      if (!ec && !self->queue_.empty()) self->WriteNext();
                    });
  }

  // On the bare socket: the WebSocket's own time-outs are all it needs, and
  // a write is its plainest (one for each message to each browser).
  websocket::stream<tcp::socket> ws_;
  WebListener::Server& server_;
  beast::flat_buffer buffer_;
  std::string chosen_;  // "" for every sender
  std::map<uint32_t, std::string> begun_;  // the senders whose stream it is sent, by number
  std::deque<Message> queue_;
  size_t queuedAudioBytes_ = 0;
  bool writing_ = false;
  std::string shownStatus_;
};

// A browser's HTTP requests, one after another: the page and its scripts,
// or the WebSocket it becomes. Without the key, or from a peer not allowed,
// every request is refused with 403 and nothing else.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, WebListener::Server& server)
      : allowed_(server.settings.allowed.Allows(PeerOf(socket))),
        stream_(std::move(socket)),
        server_(server) {}

  void Read() {
    parser_.emplace();
    parser_->header_limit(kMostHeaderBytes);
    parser_->body_limit(0);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->Answer(self->parser_->release());
                     });
  }

 private:
  void Answer(const http::request<http::empty_body>& request) {
    const Target target = SplitTarget(request.target());
    if (!allowed_ || !KeyMatches(server_.settings.key, target.key)) {
      return Respond(Response(request, http::status::forbidden, nullptr, ""));
    }
    if (target.path == "/stream" && websocket::is_upgrade(request)) {
      stream_.expires_never();
      std::make_shared<BrowserSession>(stream_.release_socket(), server_)->Accept(request);
      return;
    }
    Respond(Asset(request, target.path, server_.settings.key));
  }

  void Respond(http::response<http::string_body> response) {
    auto held = std::make_shared<http::response<http::string_body>>(std::move(response));
    http::async_write(stream_, *held,
                      [self = shared_from_this(), held](beast::error_code ec, size_t) {
                        if (ec || !held->keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  const bool allowed_;
  beast::tcp_stream stream_;
  WebListener::Server& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
};

}  // namespace

void WebListener::Server::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      std::make_shared<HttpSession>(std::move(socket), *this)->Read();
      return Accept();
    }
    // Out of descriptors, say: a moment, then again.
    acceptRetry.expires_after(kAcceptRetry);
    acceptRetry.async_wait([this](beast::error_code waited) {
      if (!waited) Accept();
    });
  });
}

void WebListener::Server::Follow() {
  FollowFeeds();
  follow.expires_after(kFollowEvery);
  follow.async_wait([this](beast::error_code ec) {
    if (!ec) Follow();
  });
}

// The senders there are: a relay for each new one, and every browser told.
// While no browser listens, no relay taps its feed.
void WebListener::Server::FollowFeeds() {
  sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                [](const auto& session) { return session.expired(); }),
                 sessions.end());
  const auto all = feeds.All();
  relays.erase(std::remove_if(relays.begin(), relays.end(),
                              [&](const std::shared_ptr<Relay>& relay) {
                                return std::find(all.begin(), all.end(), relay->feed) == all.end();
                              }),
               relays.end());
  for (const auto& feed : all) {
    const bool relayed = std::any_of(relays.begin(), relays.end(),
                                     [&](const auto& relay) { return relay->feed == feed; });
    if (relayed) continue;
    auto relay = std::make_shared<Relay>();
    relay->sender = ++lastSender;
    relay->feed = feed;
    relays.push_back(std::move(relay));
  }
  for (const auto& relay : relays) {
    if (sessions.empty()) {
      relay->tap.reset();
    } else if (relay->tap == nullptr) {
      Tap(relay);
    }
  }
  const std::string status = Status();
  for (const auto& session : sessions) {
    if (const auto live = session.lock()) live->ShowSenders(status);
  }
}

// The relay's tap, read at once on this thread each time it is handed more,
// one read waiting at a time.
void WebListener::Server::Tap(const std::shared_ptr<Relay>& relay) {
  relay->tap = relay->feed->Tap([this, weak = std::weak_ptr<Relay>(relay)] {
    const auto told = weak.lock();
    if (told == nullptr || told->readPending.exchange(true)) return;
    asio::post(io, [this, told] {
      told->readPending = false;
      if (told->tap != nullptr) Forward(*told);
    });
  });
  const auto lock = relay->tap->Lock();
  relay->connections = relay->tap->connections();
  relay->ended = relay->tap->ended();
}

// What the relay's tap holds, to every browser that hears it.
void WebListener::Server::Forward(Relay& relay) {
  std::shared_ptr<std::string> audio;
  uint64_t connections = 0;
  bool ended = false;
  {
    const auto lock = relay.tap->Lock();
    const size_t frames = relay.tap->HeldFrames();
    if (frames > 0) {
      audio = std::make_shared<std::string>(MessageOf(kAudio, relay.sender, frames * kFrameBytes));
      const float* samples = relay.tap->samples().data() + relay.tap->first();
      audio->append(reinterpret_cast<const char*>(samples), frames * kFrameBytes);
      relay.tap->Consume(frames);
    }
    connections = relay.tap->connections();
    ended = relay.tap->ended();
  }
  const bool beganAgain = connections != relay.connections;
  relay.connections = connections;
  for (const auto& session : sessions) {
    const auto live = session.lock();
    if (live == nullptr) continue;
    if (beganAgain) live->BeginsAgain(relay.sender);
    if (audio != nullptr) live->Forward(relay, audio);
    if (ended && !relay.ended) live->Ended(relay.sender);
  }
  relay.ended = ended;
}

// {"senders":["ADDRESS",...]}: addresses are digits, letters, '.', ':' and
// '%': nothing to escape.
std::string WebListener::Server::Status() const {
  std::string status = "{\"senders\":[";
  for (size_t i = 0; i < relays.size(); ++i) {
    status += (i > 0 ? ",\"" : "\"") + relays[i]->feed->address() + "\"";
  }
  return status + "]}";
}

void WebListener::Server::Tidy() {
  feeds.LetGoEndedBefore(std::chrono::steady_clock::now() - PlaybackFeeds::kLingerAfterEnd);
  tidy.expires_after(kTidyEvery);
  tidy.async_wait([this](beast::error_code ec) {
    if (!ec) Tidy();
  });
}

WebListener::WebListener(WebSettings settings)
    : server_(std::make_unique<Server>(std::move(settings))) {}

WebListener::~WebListener() {
  server_->io.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

PlaybackFeeds& WebListener::feeds() { return server_->feeds; }

bool WebListener::Start(std::string* error) {
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(server_->settings.bind, ec);
  if (ec) {
    *error = "bad web address '" + server_->settings.bind + "'";
    return false;
  }
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(server_->settings.port));
  tcp::acceptor& acceptor = server_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen for browsers on " + server_->settings.bind + " port " +
             std::to_string(server_->settings.port) + ": " + ec.message();
    return false;
  }
  server_->Accept();
  server_->Tidy();
  server_->Follow();
  server_->thread = std::thread([this] { server_->io.run(); });
  return true;
}

std::vector<std::string> WebListener::Urls() const {
  beast::error_code unbound;
  const auto port = server_->acceptor.local_endpoint(unbound).port();
  const std::string tail = ":" + std::to_string(port) + "/?key=" + server_->settings.key;
  beast::error_code ec;
  const asio::ip::address bound = asio::ip::make_address(server_->settings.bind, ec);
  if (!bound.is_unspecified()) return {"http://" + UrlHost(bound) + tail};
  // Every address of this machine's that a browser can name: a link-local
  // IPv6 one needs the browser's own interface name, so it is left out.
  std::vector<std::string> urls;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return urls;
  for (const ifaddrs* at = interfaces; at != nullptr; at = at->ifa_next) {
    if (at->ifa_addr == nullptr || (at->ifa_flags & IFF_UP) == 0) continue;
    asio::ip::address address;
    if (at->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
      address = asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
    } else if (at->ifa_addr->sa_family == AF_INET6 && bound.is_v6()) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
      const asio::ip::address_v6 six(bytes);
      if (six.is_link_local()) continue;
      address = six;
    } else {
      continue;
    }
    urls.push_back("http://" + UrlHost(address) + tail);
  }
  freeifaddrs(interfaces);
  return urls;
}
