/*
 * Opens WebSocket connections with Boost.Beast and hides whether TLS lies beneath. Connecting
 * resolves the host, connects TCP, runs the TLS handshake when asked for, then applies the options
 * and does the WebSocket handshake. The finished stream moves into a template class behind the
 * abstract interface. Deadlines belong to the TCP layer while connecting and to the WebSocket
 * layer afterwards.
 */
#include "web_socket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Support/Subprocess.hpp"
#include "error.hpp"

namespace agent {
namespace {
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Owns the stream and works for plain and TLS alike, reaching the socket through get_lowest_layer.
template <class Stream>
class WebSocketOf final : public WebSocket {
 public:
  explicit WebSocketOf(std::unique_ptr<ws::stream<Stream>> s) : ws_(std::move(s)) {}
  awaitable<Frame> read() override {
    // A fresh buffer for each call, so one message's bytes cannot run into the next.
    beast::flat_buffer buffer;
    co_await ws_->async_read(buffer, use_awaitable);
    co_return Frame{ws_->got_text(), beast::buffers_to_string(buffer.data())};
  }
  // The text is not copied: it must stay alive until the write completes. Beast permits one
  // pending write at a time, so callers must await each before starting another.
  awaitable<void> write(const std::string& text) override {
    ws_->text(true);
    co_await ws_->async_write(asio::buffer(text), use_awaitable);
  }
  awaitable<void> ping() override { co_await ws_->async_ping({}, use_awaitable); }
  void shut() override {
    // The error code is taken and ignored, so calling this on a socket that is already closed does
    // not throw.
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }
  uint16_t close_code() const override { return static_cast<uint16_t>(ws_->reason().code); }

 private:
  std::unique_ptr<ws::stream<Stream>> ws_;
};

asio::ssl::context& tls_context() {
  // Built once, on first use, and shared by the TLS connections; being static, it outlives the
  // streams that refer to it.
  static asio::ssl::context c = [] {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }();
  return c;
}

// Has to run before the handshake, because the decorator adds its headers to the upgrade request.
template <class Stream>
void tune(ws::stream<Stream>& s, const WebSocket::Options& o) {
  auto none = ws::stream_base::none();
  // An unset bound becomes none(), which turns that timer off; keep-alive pings are enabled only
  // together with an idle timeout.
  s.set_option(ws::stream_base::timeout{o.handshake_limit.value_or(none), o.idle_timeout.value_or(none), o.idle_timeout.has_value()});
  if (!o.user_agent.empty() || o.authorization)
    s.set_option(ws::stream_base::decorator([agent = o.user_agent, authorization = o.authorization](ws::request_type& r) {
      if (!agent.empty()) r.set(beast::http::field::user_agent, agent);
      if (authorization) r.set(beast::http::field::authorization, *authorization);
    }));
  if (o.read_message_max) s.read_message_max(*o.read_message_max);
  // Beast runs this callback from inside a read, so control frames are reported only while a read
  // is pending.
  if (o.on_control) s.control_callback([on = o.on_control](ws::frame_type, beast::string_view) { on(); });
}

// The WebSocket handshake on a connected stream (for wss, after the TLS handshake).
template <class Stream>
awaitable<std::unique_ptr<WebSocket>> handshake(std::unique_ptr<ws::stream<Stream>> s, const std::string& host_header,
                                                const std::string& target, const WebSocket::Options& o) {
  // With a bound of its own, the handshake no longer counts against the connect's.
  if (o.handshake_limit) beast::get_lowest_layer(*s).expires_never();
  tune(*s, o);
  co_await s->async_handshake(host_header, target, use_awaitable);
  // A deadline left on the TCP layer would later cut a healthy connection; from here on only the
  // WebSocket's own timers apply.
  beast::get_lowest_layer(*s).expires_never();
  co_return std::make_unique<WebSocketOf<Stream>>(std::move(s));
}

}  // namespace

awaitable<std::unique_ptr<WebSocket>> WebSocket::connect(const std::string& host, const std::string& port,
                                                         const std::string& target, bool tls, Options options) {
  auto ex = co_await asio::this_coro::executor;
  std::string host_header = options.host_header;
  // With TLS, port 443 gives just the host, while 8443 gives "host:8443"; port 443 without TLS is
  // written out too.
  if (host_header.empty()) host_header = host + ((tls && port == "443") || (!tls && port == "80") ? "" : ":" + port);
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(host, port, use_awaitable);
  if (tls) {
    auto s = std::make_unique<ws::stream<TlsStream>>(ex, tls_context());
    // Set once and not renewed, so the TCP connect and the TLS handshake share this one limit.
    if (options.limit) beast::get_lowest_layer(*s).expires_after(*options.limit);
    co_await beast::get_lowest_layer(*s).async_connect(results, use_awaitable);
    // Keeps programs the agent starts from inheriting the socket, which would hold the connection
    // open after it is closed here.
    support::closeOnExec(beast::get_lowest_layer(*s).socket().native_handle());
    // The server picks its certificate by this name, so it must be set before the TLS handshake.
    if (!SSL_set_tlsext_host_name(s->next_layer().native_handle(), host.c_str())) throw Error("setting the TLS server name failed");
    // Peer verification alone accepts a valid certificate for any host; this also requires that it
    // match the one asked for.
    s->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
    co_await s->next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
    co_return co_await handshake(std::move(s), host_header, target, options);
  }
  auto s = std::make_unique<ws::stream<beast::tcp_stream>>(ex);
  if (options.limit) beast::get_lowest_layer(*s).expires_after(*options.limit);
  co_await beast::get_lowest_layer(*s).async_connect(results, use_awaitable);
  support::closeOnExec(beast::get_lowest_layer(*s).socket().native_handle());
  co_return co_await handshake(std::move(s), host_header, target, options);
}

bool WebSocket::timed_out(const boost::system::error_code& ec) { return ec == beast::error::timeout; }

// True once the closing handshake has ended the connection; a socket that merely broke gives
// another error.
bool WebSocket::closed(const boost::system::error_code& ec) { return ec == ws::error::closed; }

}  // namespace agent
