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
#include "tavrin/web/webrtc_peers.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMostHeaderBytes = 8192;
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr size_t kMostMessageBytes = 1024;
// A browser's offer: a few kilobytes for each sender it can hear.
constexpr size_t kMostOfferBytes = 64 * 1024;
// A browser that does not read its status is sent at most this many.
constexpr size_t kMostQueuedTexts = 16;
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

using Request = http::request<http::string_body>;

// The key a request shows: in its address, or as WHEP players show it, as
// a bearer token.
std::string ShownKey(const Request& request, const Target& target) {
  const beast::string_view authorization = request[http::field::authorization];
  if (authorization.substr(0, 7) == "Bearer ") return std::string(authorization.substr(7));
  return target.key;
}

http::response<http::string_body> Response(const Request& request, http::status status,
                                           const char* type, std::string body) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::server, "tavrin");
  response.set(http::field::cache_control, "no-store");
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Content-Type-Options", "nosniff");
  if (type != nullptr) {
    response.set(http::field::content_type, type);
    response.set("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; "
                 "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
  }
  response.keep_alive(request.keep_alive() && http::to_status_class(status) ==
                                                  http::status_class::successful);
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
http::response<http::string_body> Asset(const Request& request, const std::string& path,
                                        const std::string& key) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return Response(request, http::status::method_not_allowed, nullptr, "");
  }
  if (path == "/") {
    return Response(request, http::status::ok, "text/html; charset=utf-8", PageWithKey(key));
  }
  if (path == "/player.js") {
    return Response(request, http::status::ok, "text/javascript", kWebPlayerScript);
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

// A sender's stream as the browsers hear it: one tap of its feed, read on
// the web thread each time the polling thread hands it more, and encoded
// once for every browser on the track of its slot.
struct Relay {
  int slot = -1;  // -1 while every slot is taken
  std::shared_ptr<PlaybackFeed> feed;
  std::shared_ptr<PlaybackFeed> tap;
  uint64_t connections = 0;  // begun, as last handed on
  std::vector<float> taken;  // the samples last taken from the tap
  std::atomic<bool> readPending{false};
};

class StatusSession;

}  // namespace

struct WebListener::Server {
  explicit Server(WebSettings given)
      : settings(std::move(given)), peers(settings.webrtc) {}
  void Accept();
  void Tidy();
  void Follow();
  void FollowFeeds();
  int FreeSlot() const;
  void Tap(const std::shared_ptr<Relay>& relay);
  void Forward(Relay& relay);
  std::string Status() const;

  const WebSettings settings;
  PlaybackFeeds feeds{[] {}, true};
  asio::io_context io{1};
  // Ends before the web thread's context goes: its answers are posted there.
  WebRtcPeers peers;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::steady_timer tidy{io};
  asio::steady_timer follow{io};
  std::vector<std::shared_ptr<Relay>> relays;
  std::vector<std::weak_ptr<StatusSession>> sessions;
  std::thread thread;
};

namespace {

// A page's WebSocket: the senders there are, and the slot each plays in,
// each time that changes. What it sends is never read.
class StatusSession : public std::enable_shared_from_this<StatusSession> {
 public:
  StatusSession(tcp::socket socket, WebListener::Server& server)
      : ws_(std::move(socket)), server_(server) {}

  void Accept(const Request& request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMostMessageBytes);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->server_.sessions.push_back(self);
      self->server_.FollowFeeds();
      self->Read();
    });
  }

  // The senders there are, if that is news to this page.
  void ShowSenders(const std::string& status) {
    if (status == shownStatus_) return;
    shownStatus_ = status;
    if (queue_.size() >= kMostQueuedTexts) queue_.erase(queue_.begin() + (writing_ ? 1 : 0));
    queue_.push_back(status);
    if (!writing_) WriteNext();
  }

 private:
  // Reads only to answer the browser's pings and see it close.
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->buffer_.consume(self->buffer_.size());
      self->Read();
    });
  }

  void WriteNext() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->queue_.pop_front();
                      self->writing_ = false;
                      if (!ec && !self->queue_.empty()) self->WriteNext();
                    });
  }

  websocket::stream<tcp::socket> ws_;
  WebListener::Server& server_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  std::string shownStatus_;
};

// A browser's HTTP requests, one after another: the page and its script,
// the WebSocket of its status it becomes, or the offer of its WebRTC peer
// (POST /whep, answered 201 with tavrin's answer, the peer's address in
// Location: DELETE it to end the peer). Without the key, or from a peer
// not allowed, every request is refused with 403 and nothing else.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, WebListener::Server& server)
      : allowed_(server.settings.allowed.Allows(PeerOf(socket))),
        stream_(std::move(socket)),
        server_(server) {}

  void Read() {
    parser_.emplace();
    parser_->header_limit(kMostHeaderBytes);
    parser_->body_limit(kMostOfferBytes);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->Answer(self->parser_->release());
                     });
  }

 private:
  void Answer(Request request) {
    const Target target = SplitTarget(request.target());
    if (!allowed_ || !KeyMatches(server_.settings.key, ShownKey(request, target))) {
      return Respond(Response(request, http::status::forbidden, nullptr, ""));
    }
    if (target.path == "/status" && websocket::is_upgrade(request)) {
      stream_.expires_never();
      std::make_shared<StatusSession>(stream_.release_socket(), server_)->Accept(request);
      return;
    }
    if (target.path == "/whep" && request.method() == http::verb::post) return Offered(request);
    if (target.path.rfind("/whep/", 0) == 0 && request.method() == http::verb::delete_) {
      const bool ended = server_.peers.End(target.path.substr(6));
      return Respond(Response(request, ended ? http::status::ok : http::status::not_found,
                              nullptr, ""));
    }
    Respond(Asset(request, target.path, server_.settings.key));
  }

  // The offer answered on GStreamer's thread, the answer sent from this one.
  void Offered(const Request& request) {
    if (request[http::field::content_type] != "application/sdp") {
      return Respond(Response(request, http::status::unsupported_media_type, nullptr, ""));
    }
    auto held = std::make_shared<Request>(request);
    server_.peers.Answer(request.body(), [self = shared_from_this(), held](
                                             bool ok, const std::string& answer,
                                             const std::string& id) {
      asio::post(self->server_.io, [self, held, ok, answer, id] {
        if (!ok) {
          return self->Respond(Response(*held, http::status::service_unavailable,
                                        "text/plain; charset=utf-8", answer));
        }
        auto response = Response(*held, http::status::created, "application/sdp", answer);
        response.set(http::field::location, "/whep/" + id);
        self->Respond(std::move(response));
        self->server_.FollowFeeds();
      });
    });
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
  std::optional<http::request_parser<http::string_body>> parser_;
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

// The senders there are: a relay for each new one, in a free slot, and
// every page told. While no browser listens, no relay taps its feed.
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
    relay->feed = feed;
    relays.push_back(std::move(relay));
  }
  const bool heard = peers.Browsers() > 0;
  for (const auto& relay : relays) {
    if (relay->slot < 0) relay->slot = FreeSlot();
    if (!heard || relay->slot < 0) {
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

int WebListener::Server::FreeSlot() const {
  for (int slot = 0; slot < settings.webrtc.slots; ++slot) {
    const bool taken = std::any_of(relays.begin(), relays.end(),
                                   [&](const auto& relay) { return relay->slot == slot; });
    if (!taken) return slot;
  }
  return -1;
}

// The relay's tap, read at once on this thread each time it is handed more,
// one read waiting at a time. Its slot's track begins anew.
void WebListener::Server::Tap(const std::shared_ptr<Relay>& relay) {
  relay->tap = relay->feed->Tap([this, weak = std::weak_ptr<Relay>(relay)] {
    const auto told = weak.lock();
    if (told == nullptr || told->readPending.exchange(true)) return;
    asio::post(io, [this, told] {
      told->readPending = false;
      if (told->tap != nullptr) Forward(*told);
    });
  });
  peers.Begin(relay->slot);
  const auto lock = relay->tap->Lock();
  relay->connections = relay->tap->connections();
}

// What the relay's tap holds, to its slot's encoder: taken under the tap's
// lock, handed on after it, so that the polling thread never waits on
// GStreamer.
void WebListener::Server::Forward(Relay& relay) {
  bool beganAgain = false;
  {
    const auto lock = relay.tap->Lock();
    beganAgain = relay.tap->connections() != relay.connections;
    relay.connections = relay.tap->connections();
    const float* held = relay.tap->samples().data() + relay.tap->first();
    relay.taken.assign(held, held + 2 * relay.tap->HeldFrames());
    relay.tap->Consume(relay.tap->HeldFrames());
  }
  if (beganAgain) peers.Begin(relay.slot);
  peers.Hand(relay.slot, relay.taken.data(), relay.taken.size() / 2);
}

// {"slots":N,"senders":[{"address":"ADDRESS","slot":N},...]}, slot -1 for
// a sender no slot was left for: addresses are digits, letters, '.', ':'
// and '%': nothing to escape.
std::string WebListener::Server::Status() const {
  std::string status =
      "{\"slots\":" + std::to_string(settings.webrtc.slots) + ",\"senders\":[";
  for (size_t i = 0; i < relays.size(); ++i) {
    status += std::string(i > 0 ? "," : "") + "{\"address\":\"" + relays[i]->feed->address() +
              "\",\"slot\":" + std::to_string(relays[i]->slot) + "}";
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
  if (!server_->peers.Start(error)) return false;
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
