/*
 * Speaks the convex sync protocol over one WebSocket shared by calls and live queries.
 * Client::connect opens the socket and starts a Connection, whose read loop matches responses to
 * requests by id and pushes query results to their Subscription, while a write loop drains the
 * outbox. Everything ends through Connection::fail, which releases every waiter with the same
 * reason. The maps and flags have no lock, so a connection and its users must not run in parallel.
 */
#include "convex.hpp"

#include <boost/asio/detached.hpp>
#include "Support/Uuid.hpp"

#include "error.hpp"
#include "logging.hpp"
#include "web_socket.hpp"

namespace agent::convex {
using values::json;

namespace {
const Log kLog("convex");
// Compared in fail() to tell a deliberate close, which isn't logged, from a lost connection.
constexpr const char* kClientClosed = "the client was closed";

// Where a request waits for its outcome: a result from the server or the reason the connection
// ended. The map and the waiting coroutine share it, so it outlives its removal from the map.
struct Pending {
  std::optional<FunctionResult> result;
  std::optional<std::string> failure;
  Signal done;
};

}  // namespace

std::string state_name(State state) { return state == State::Connected ? "Connected" : "Disconnected"; }

// Splits an address into TLS flag, host, port and path. After a TLS scheme, "host:8443/base/"
// gives port 8443 and path "/base"; without a port it is 443 with TLS and 80 without.
Endpoint parse_endpoint(const std::string& url) {
  Endpoint e;
  std::string rest;
  for (auto [prefix, tls] : {std::pair{"https://", true}, {"wss://", true}, {"http://", false}, {"ws://", false}}) {
    std::string p(prefix);
    if (url.compare(0, p.size(), p) == 0) {
      e.tls = tls;
      rest = url.substr(p.size());
      break;
    }
  }
  // Covers an unknown scheme as well as a scheme with nothing after it.
  if (rest.empty()) throw Error("invalid deployment address " + agent::quoted(url));
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  e.path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
  size_t colon = authority.rfind(':');
  // A colon with "]" somewhere after it belongs to a bracketed IPv6 host, not a port: "[::1]" has
  // no port, while "[::1]:8080" has 8080. The brackets are stripped below, leaving "::1".
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    e.host = authority.substr(0, colon);
    e.port = authority.substr(colon + 1);
  } else {
    e.host = authority;
    e.port = e.tls ? "443" : "80";
  }
  if (e.host.size() > 1 && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
  if (e.host.empty()) throw Error("invalid deployment address " + agent::quoted(url));
  return e;
}

// The shared state of one connection; the reader loop keeps it alive until the socket closes.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<WebSocket> socket, std::function<void(State)> on_state)
      : socket_(std::move(socket)), on_state_(std::move(on_state)) {}

  // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
  // already, and executor_ must be set by then.
  void start() {
    if (on_state_) on_state_(State::Connected);
    asio::co_spawn(executor_, [self = shared_from_this()]() { return self->read_loop(); }, asio::detached);
  }
  asio::any_io_executor executor_;

  // Queues the message and starts a write loop only if none is running, so writes don't overlap
  // and go out in the order of the calls. After closing, messages are dropped silently, so callers
  // check closed() first.
  void send(json message) {
    if (closed_) return;
    outbox_.push_back(message.dump());
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(executor_, [self = shared_from_this()]() { return self->write_loop(); }, asio::detached);
    }
  }

  std::shared_ptr<Pending> add_request(uint64_t& id) {
    id = next_request_++;
    auto p = std::make_shared<Pending>();
    requests_[id] = p;
    return p;
  }
  // Harmless when handle() has already removed the entry.
  void forget_request(uint64_t id) { requests_.erase(id); }

  std::shared_ptr<Subscription> add_query(const std::string& path, values::Object args) {
    uint64_t id = next_query_++;
    auto sub = std::make_shared<Subscription>();
    // Registered before the message goes out, so the first result finds its subscription.
    queries_[id] = sub;
    json add = {{"type", "Add"}, {"queryId", id}, {"udfPath", path}, {"args", json::array({values::to_wire(args)})}};
    // Each change names the version it builds on: the first query moves the set from 0 to 1, the
    // second from 1 to 2. The counter must advance with each message sent.
    send({{"type", "ModifyQuerySet"}, {"baseVersion", query_set_}, {"newVersion", query_set_ + 1},
          {"modifications", json::array({add})}});
    ++query_set_;
    return sub;
  }

  bool closed() const { return closed_; }
  const std::string& close_reason() const { return close_reason_; }

  // Only the first call counts. closed_ is set before the socket is shut, so the read or write
  // error that may follow comes back here without effect and the first reason stands.
  void fail(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    close_reason_ = reason;
    // The session learns only that its calls failed or its view ended: the why is logged here.
    if (reason != kClientClosed) kLog.warn("convex connection closed", {{"reason", reason}});
    socket_->shut();
    for (auto& [id, p] : requests_) {
      // Client::request throws this reason to its caller.
      p->failure = reason;
      p->done.notify_all();
    }
    requests_.clear();
    for (auto& [id, q] : queries_) q->end();
    queries_.clear();
    if (on_state_) on_state_(State::Disconnected);
  }

 private:
  awaitable<void> read_loop() {
    // Keeps the connection alive while the loop is suspended, even after the Client is gone.
    auto self = shared_from_this();
    try {
      while (!closed_) handle(read_server_message((co_await socket_->read()).data));
    } catch (const std::exception& e) {
      // An exception from reading, decoding or handling a message ends the whole connection.
      fail("the connection to convex closed: " + chain_text(e));
    }
  }

  awaitable<void> write_loop() {
    auto self = shared_from_this();
    try {
      while (!outbox_.empty() && !closed_) {
        // Taken out of the queue before the wait, because send() may append while the write is
        // under way.
        std::string next = std::move(outbox_.front());
        outbox_.pop_front();
        co_await socket_->write(next);
      }
    } catch (const std::exception& e) {
      fail(std::string("writing to convex failed: ") + e.what());
    }
    // Nothing suspends between finding the outbox empty and this line, so a message can't be
    // queued in between and left without a writer.
    writing_ = false;
  }

  void handle(ServerMessage m) {
    switch (m.kind) {
      case ServerMessage::Kind::Response: {
        auto it = requests_.find(m.request_id);
        // The caller may have given up and forgotten the request; its late answer is ignored.
        if (it == requests_.end()) return;
        it->second->result = std::move(m.result);
        it->second->done.notify_all();
        requests_.erase(it);
        return;
      }
      case ServerMessage::Kind::Transition:
        for (auto& change : m.changes) {
          auto it = queries_.find(change.query_id);
          if (it == queries_.end()) continue;
          if (change.kind == QueryChange::Kind::Removed) {
            // Results already queued can still be read after the end.
            it->second->end();
            queries_.erase(it);
          } else {
            it->second->push(std::move(change.result));
          }
        }
        return;
      case ServerMessage::Kind::Closing: fail(m.reason); return;
      default: return;
    }
  }

  std::unique_ptr<WebSocket> socket_;
  std::function<void(State)> on_state_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closed_ = false;
  std::string close_reason_;
  uint64_t next_request_ = 0;
  uint64_t next_query_ = 0;
  uint64_t query_set_ = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> requests_;
  std::map<uint64_t, std::shared_ptr<Subscription>> queries_;
};

awaitable<std::optional<FunctionResult>> Subscription::next() {
  // Queued results come before the end, so nullopt means that the subscription ended and nothing
  // is left.
  while (queue_.empty()) {
    if (ended_) co_return std::nullopt;
    co_await signal_.wait();
  }
  auto r = std::move(queue_.front());
  queue_.pop_front();
  co_return r;
}

awaitable<void> Subscription::wait_ready() {
  while (!ready()) co_await signal_.wait();
}

// Nullopt here means only that nothing is queued; it doesn't tell whether the subscription has
// ended.
std::optional<FunctionResult> Subscription::take() {
  if (queue_.empty()) return std::nullopt;
  auto r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void Subscription::push(FunctionResult result) {
  queue_.push_back(std::move(result));
  signal_.notify_all();
}

void Subscription::end() {
  ended_ = true;
  signal_.notify_all();
}

awaitable<std::shared_ptr<Client>> Client::connect(const std::string& url, std::function<void(State)> on_state) {
  auto ex = co_await asio::this_coro::executor;
  Endpoint e = parse_endpoint(url);
  std::string target = e.path + "/api/" + kProtocolVersion + "/sync";
  std::unique_ptr<WebSocket> socket;
  try {
    WebSocket::Options options;
    options.limit = 30s;
    options.handshake_limit = 30s;
    options.idle_timeout = 60s;
    options.user_agent = "trevik-agent";
    options.read_message_max = 64 * 1024 * 1024;
    socket = co_await WebSocket::connect(e.host, e.port, target, e.tls, std::move(options));
  } catch (const Error&) {
    // Errors of the agent's own type pass unchanged; only other exceptions are wrapped with the
    // address. This handler must stay first for that.
    throw;
  } catch (const std::exception& err) {
    throw Error("connecting to " + url + " failed", err);
  }
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(on_state));
  connection->executor_ = ex;
  connection->start();
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Goes out before any request, since no Client exists yet through which one could be sent.
  connection->send({{"type", "Connect"}, {"sessionId", support::uuidV4()}, {"connectionCount", 0},
                    {"lastCloseReason", nullptr}, {"clientTs", now_ms}});
  co_return std::make_shared<Client>(connection);
}

// Open requests fail and subscriptions end with the last owner of the client; the Connection
// itself may live on until its loops finish.
Client::~Client() { close(); }

void Client::close() {
  if (connection_) connection_->fail(kClientClosed);
}

awaitable<FunctionResult> Client::request(const char* type, const std::string& path, values::Object args) {
  // A request added after closing would never be woken, because fail() has already gone through
  // the map.
  if (connection_->closed()) throw Error(connection_->close_reason());
  uint64_t id = 0;
  auto pending = connection_->add_request(id);
  // Removes the entry on every way out, including when the wait is abandoned, so given-up calls
  // don't pile up in the map.
  struct Forget {
    std::shared_ptr<Connection> c;
    uint64_t id;
    ~Forget() { c->forget_request(id); }
  } forget{connection_, id};
  connection_->send({{"type", type}, {"requestId", id}, {"udfPath", path}, {"args", json::array({values::to_wire(args)})}});
  while (!pending->result && !pending->failure) co_await pending->done.wait();
  if (pending->failure) throw Error(*pending->failure);
  co_return std::move(*pending->result);
}

// The awaitable keeps a reference to path, so the string must live until the call has been
// awaited.
awaitable<FunctionResult> Client::mutation(const std::string& path, values::Object args) {
  return request("Mutation", path, std::move(args));
}

awaitable<FunctionResult> Client::action(const std::string& path, values::Object args) {
  return request("Action", path, std::move(args));
}

awaitable<std::shared_ptr<Subscription>> Client::subscribe(const std::string& path, values::Object args) {
  // Without this test a closed connection would hand out a subscription that neither gets results
  // nor ends.
  if (connection_->closed()) throw Error(connection_->close_reason());
  co_return connection_->add_query(path, std::move(args));
}

}  // namespace agent::convex
