#include "tavrin/web/web_listener.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "tavrin/web/browser_player.h"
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
// A browser that reads too slowly is sent at most this many messages ahead
// (each about 20 ms of audio); past it the oldest go.
constexpr size_t kMostQueuedMessages = 25;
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
                 "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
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

}  // namespace

struct WebListener::Server {
  explicit Server(WebSettings given) : settings(std::move(given)) {}
  void Accept();
  void Tidy();

  const WebSettings settings;
  PlaybackFeeds feeds{[] {}, true};
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::steady_timer tidy{io};
  std::thread thread;
};

namespace {

// A browser's WebSocket: its reports and choices in, the audio it asks for
// and what there is to hear out.
class BrowserSession : public std::enable_shared_from_this<BrowserSession> {
 public:
  BrowserSession(tcp::socket socket, WebListener::Server& server)
      : ws_(std::move(socket)), server_(server), player_(server.settings.playback),
        timer_(server.io) {}

  void Accept(const http::request<http::empty_body>& request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMostMessageBytes);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->Follow();
      self->Read();
    });
  }

 private:
  struct Message {
    bool text;
    std::string bytes;
  };

  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->timer_.cancel();
        return;
      }
      self->Heard(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      self->Read();
    });
  }

  void Heard(const std::string& text) {
    if (!ws_.got_text()) return;
    if (text.rfind("l ", 0) == 0) {
      player_.Choose(text == "l *" ? "" : text.substr(2));
      return Follow();
    }
    BrowserReport report;
    if (!ParseBrowserReport(text, &report)) return;
    const auto now = std::chrono::steady_clock::now();
    player_.Heard(report, now);
    player_.Render(now, &frames_);
    if (frames_.empty()) return;
    std::string bytes(reinterpret_cast<const char*>(frames_.data()), frames_.size() * sizeof(float));
    Send({false, std::move(bytes)});
  }

  // The senders there are now, and what the page shows of them.
  void Follow() {
    player_.Follow(server_.feeds.All());
    std::string status = player_.Status();
    if (status != lastStatus_) {
      lastStatus_ = status;
      Send({true, std::move(status)});
    }
    timer_.expires_after(kFollowEvery);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      const auto self = weak.lock();
      if (!ec && self != nullptr) self->Follow();
    });
  }

  void Send(Message message) {
    if (queue_.size() >= kMostQueuedMessages) {
      // The oldest audio not being written goes.
      const auto from = queue_.begin() + (writing_ ? 1 : 0);
      const auto audio =
          std::find_if(from, queue_.end(), [](const Message& queued) { return !queued.text; });
      if (audio != queue_.end()) queue_.erase(audio);
    }
    queue_.push_back(std::move(message));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    writing_ = true;
    ws_.text(queue_.front().text);
    ws_.async_write(asio::buffer(queue_.front().bytes),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->queue_.pop_front();
                      self->writing_ = false;
                      if (!ec && !self->queue_.empty()) self->WriteNext();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  WebListener::Server& server_;
  BrowserPlayer player_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::vector<float> frames_;
  std::deque<Message> queue_;
  bool writing_ = false;
  std::string lastStatus_;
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
