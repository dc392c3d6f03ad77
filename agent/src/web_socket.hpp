#pragma once
// A WebSocket client connection over TCP (ws) or TLS (wss), for the agent's links to the backend
// and to the live service. The stream types stay in web_socket.cpp: this header is all a caller
// compiles.
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async.hpp"

namespace agent {

class WebSocket {
 public:
  struct Frame {
    bool text = false;
    std::string data;
  };

  struct Options {
    // Bounds the TCP connect and the TLS handshake (resolving has no bound of its own); none
    // without one.
    std::optional<Duration> limit;
    // The WebSocket handshake's own bound; without one the handshake runs within `limit` too.
    std::optional<Duration> handshake_limit;
    // Without traffic for this long the connection fails, after a keep-alive ping at half of it;
    // without one the connection never times out by itself.
    std::optional<Duration> idle_timeout;
    std::string host_header;  // host, and the port unless it is the scheme's own, when empty
    std::string user_agent;  // the library's own when empty
    std::optional<std::string> authorization;
    std::optional<size_t> read_message_max;  // the library's own when unset
    std::function<void()> on_control;  // called on every ping, pong and close frame
  };

  // Resolves host and port, connects and runs the handshakes. Failures throw
  // boost::system::system_error (or agent::Error).
  static awaitable<std::unique_ptr<WebSocket>> connect(const std::string& host, const std::string& port,
                                                       const std::string& target, bool tls, Options options);
  // What a failure of connect or read was.
  static bool timed_out(const boost::system::error_code& ec);
  static bool closed(const boost::system::error_code& ec);

  virtual ~WebSocket() = default;
  // The next whole message.
  virtual awaitable<Frame> read() = 0;
  virtual awaitable<void> write(const std::string& text) = 0;
  virtual awaitable<void> ping() = 0;
  // Shuts and closes the socket at once, which fails every operation in flight.
  virtual void shut() = 0;
  // The code of the peer's close frame (0 before one came).
  virtual uint16_t close_code() const = 0;
};

}  // namespace agent
