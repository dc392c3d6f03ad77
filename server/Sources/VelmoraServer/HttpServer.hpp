#pragma once
// The listener and one small session per connection, all on one event loop. A request for
// "/ws" that the router accepts becomes a WebSocket client of the hub.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <list>
#include <memory>
#include <string>

#include "VelmoraServer/Hub.hpp"
#include "VelmoraServer/Router.hpp"

namespace server {

class HttpServer {
 public:
  // Builds the first message a new WebSocket client gets, given its id.
  using Greeting = std::function<void(const std::string& clientId)>;

  HttpServer(boost::asio::io_context& context, const Router& router, Hub& hub, Greeting greeting);
  // Resolves and binds; throws boost::system::system_error.
  void listen(const std::string& host, uint16_t port);
  uint16_t port() const;
  // Stops accepting; idle connections close, requests in progress finish.
  void stop();
  size_t busy() const { return *busy_; }

 private:
  struct Connection {
    boost::beast::tcp_stream stream;
    bool busy = false;
  };
  Task<void> accept();
  Task<void> session(boost::asio::ip::tcp::socket socket);
  Task<void> webSocket(std::shared_ptr<Connection> connection, Request request, std::optional<std::string> clientId);

  boost::asio::io_context& context_;
  const Router& router_;
  Hub& hub_;
  Greeting greeting_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::list<std::weak_ptr<Connection>> connections_;
  std::shared_ptr<size_t> busy_ = std::make_shared<size_t>(0);
  bool stopping_ = false;
};

}  // namespace server
