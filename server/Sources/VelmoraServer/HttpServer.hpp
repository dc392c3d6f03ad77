#pragma once
// The listener and one small session per connection. Connections read and write on a few
// network threads, each with its own event loop; every request is routed on the server's main
// event loop, where the runner and the hub live. A request for "/ws" that the router accepts
// becomes a WebSocket client of the hub.
#include <atomic>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "VelmoraServer/Hub.hpp"
#include "VelmoraServer/NetworkLoops.hpp"
#include "VelmoraServer/Router.hpp"

namespace server {

class HttpServer {
 public:
  // Builds the first message a new WebSocket client gets, given its id.
  using Greeting = std::function<void(const std::string& clientId)>;
  // A request head may hold at most this many bytes and this many header fields.
  static constexpr uint32_t kHeaderLimit = 81920;
  static constexpr size_t kHeaderFieldLimit = 1000;
  // Out of descriptors or buffers, the listener waits this long before it tries again, twice
  // as long after each further failure, up to the limit.
  static constexpr std::chrono::milliseconds kAcceptPause{100};
  static constexpr std::chrono::milliseconds kAcceptPauseLimit{1000};

  // Resolves, binds and listens; connections wait in the backlog until a server serves them.
  // Throws boost::system::system_error.
  static boost::asio::ip::tcp::acceptor listen(boost::asio::io_context& context, const std::string& host,
                                               uint16_t port);

  HttpServer(boost::asio::io_context& context, NetworkLoops& loops, boost::asio::ip::tcp::acceptor acceptor,
             const Router& router, Hub& hub, Greeting greeting);
  // Starts accepting the connections of the listening socket.
  void serve();
  uint16_t port() const;
  // Stops accepting; idle connections close, requests in progress finish.
  void stop();
  size_t busy() const { return *busy_; }

 private:
  struct Connection {
    boost::beast::tcp_stream stream;
    bool busy = false;  // touched on the connection's own network thread only
  };
  Task<void> accept();
  Task<void> session(boost::asio::ip::tcp::socket socket);
  // Answers a request whose body is not read (a refusal by its head); without keep-alive
  // the connection then closes. False when the answer could not be written.
  Task<bool> refuse(Connection& connection, Response response, bool keepAlive);
  Task<void> webSocket(std::shared_ptr<Connection> connection, Request request, std::optional<std::string> clientId);

  boost::asio::io_context& context_;
  const Router& router_;
  Hub& hub_;
  Greeting greeting_;
  boost::asio::ip::tcp::acceptor acceptor_;
  NetworkLoops& loops_;
  std::mutex connectionsLock_;
  std::list<std::weak_ptr<Connection>> connections_;
  std::shared_ptr<std::atomic<size_t>> busy_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<bool> stopping_ = false;
};

}  // namespace server
