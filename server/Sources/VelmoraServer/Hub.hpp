#pragma once
// The registry of WebSocket clients and the only way the server talks to them. Sending never
// waits for the network: every client has a queue of at most 500 texts (the oldest unwritten
// one goes when it is full) and its own writer. Called on the server's event loop only.
#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ServerCore/JSONValue.hpp"

namespace server {

class Hub {
 public:
  // Writes one text frame and calls `done` with false when the write failed. `done` may run
  // later on the event loop, or before the writer returns.
  using Writer = std::function<void(const std::string& text, std::function<void(bool ok)> done)>;
  struct Registration {
    std::string id;
    std::string connection;
  };
  static constexpr size_t kQueueLimit = 500;

  explicit Hub(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  Registration add(Writer writer, std::optional<std::string> clientId);
  void remove(const std::string& id, const std::string& connection);
  // {"type": type, "data": data} to one client, or to all when `to` is absent. A message that
  // cannot be serialised (a non-finite number) is dropped.
  void send(std::string_view type, const JSONValue& data,
            const std::optional<std::string>& to = std::nullopt);
  size_t clientCount() const { return clients_.size(); }
  bool has(const std::string& id) const { return clients_.count(id) != 0; }

 private:
  struct Client {
    std::string id;
    std::string connection;
    Writer writer;
    std::deque<std::string> queue;
    bool writing = false;
    bool finished = false;
    bool done = false;
  };
  void pump(const std::shared_ptr<Client>& client);
  void end(const std::shared_ptr<Client>& client);

  boost::asio::any_io_executor executor_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
};

}  // namespace server
