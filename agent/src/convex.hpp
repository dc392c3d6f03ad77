#pragma once
// A client of the backend's sync protocol: one WebSocket (ws or wss) carrying query
// subscriptions with pushed results, mutations and actions. It does not reconnect: a dropped
// connection fails every call in flight and ends every subscription.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async.hpp"
#include "sync_message.hpp"
#include "values.hpp"

namespace agent::convex {

enum class State { Connected, Disconnected };
std::string state_name(State state);

struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // the deployment's path prefix, without a trailing "/"
};
// http(s):// or ws(s):// deployment addresses; throws on anything else.
Endpoint parse_endpoint(const std::string& url);

class Subscription {
 public:
  // The next pushed result; nullopt once the subscription has ended.
  awaitable<std::optional<FunctionResult>> next();
  // A result is waiting or the subscription has ended; waiting for it takes nothing, so a
  // select may drop this wait without losing a result.
  bool ready() const { return !queue_.empty() || ended_; }
  awaitable<void> wait_ready();
  // The next result without waiting: nullopt once ended (call only when ready()).
  std::optional<FunctionResult> take();
  void push(FunctionResult result);
  void end();

 private:
  std::deque<FunctionResult> queue_;
  bool ended_ = false;
  Signal signal_;
};

class Connection;

class Client {
 public:
  // Opens the connection and sends the session's Connect message.
  static awaitable<std::shared_ptr<Client>> connect(const std::string& url,
                                                    std::function<void(State)> on_state = {});
  ~Client();
  // Throws agent::Error when the request cannot be sent or the connection drops first.
  awaitable<FunctionResult> mutation(const std::string& path, values::Object args);
  awaitable<FunctionResult> action(const std::string& path, values::Object args);
  awaitable<std::shared_ptr<Subscription>> subscribe(const std::string& path, values::Object args);
  void close();

  explicit Client(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

 private:
  awaitable<FunctionResult> request(const char* type, const std::string& path, values::Object args);
  std::shared_ptr<Connection> connection_;
};

// The protocol version this client speaks in its sync path.
constexpr const char* kProtocolVersion = "1.51.0";

}  // namespace agent::convex
