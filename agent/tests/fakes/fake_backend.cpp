/*
 * Runs an in-process backend on one loopback port that answers both plain HTTP requests and
 * WebSocket sync sessions. A single thread runs the io_context and owns the sessions and the query
 * values, so public methods that touch those post their work to it. The script, the HTTP handler,
 * the hold flag and the recorded traffic are shared with the test's thread under Impl::lock. Each
 * accepted socket is read as HTTP first and becomes a Session if it asks for an upgrade; a Session
 * then turns client messages into recorded calls, replies and versioned transitions.
 */
#include "fake_backend.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstring>
#include <deque>
#include <thread>

namespace fakes {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Base64 of the eight bytes in memory order: two groups of three bytes, then the last two bytes as
// three characters and one "=". On a little-endian machine ts 1 starts with byte 1, so n is 65536
// and the first four characters are "AQAA".
std::string encode_ts(uint64_t ts) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char b[8];
  std::memcpy(b, &ts, 8);
  std::string out;
  for (int i = 0; i < 6; i += 3) {
    uint32_t n = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += a[n >> s & 63];
  }
  uint32_t n = b[6] << 16 | b[7] << 8;
  out += a[n >> 18 & 63];
  out += a[n >> 12 & 63];
  out += a[n >> 6 & 63];
  return out + "=";
}

struct Session;

}  // namespace

struct FakeBackend::Impl : std::enable_shared_from_this<FakeBackend::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex lock;
  std::function<Reply(const Call&)> script;
  std::function<HttpResponse(const std::string&, const std::string&, const std::string&)> http_handler;
  std::map<std::string, json> queries;            // path -> wire value or {"$failed": message}
  bool hold = false;
  std::vector<Call> calls;
  std::vector<HttpRequest> http_requests;
  std::vector<json> connects;
  // Weak, because each Session holds its Impl strongly; a session lives as long as its pending
  // handlers do.
  std::vector<std::weak_ptr<Session>> sessions;

  // The script runs with the lock held, so it must not call calls(), on_function() or other
  // methods that take the lock. set_query() only posts and can be used from it. Without a script
  // each call succeeds with null.
  Reply answer(const Call& c) {
    std::lock_guard g(lock);
    calls.push_back(c);
    return script ? script(c) : Reply::of(nullptr);
  }
  void push_all(const std::string& path);
  void accept_loop();
  void handle_http(std::shared_ptr<tcp::socket> socket);
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
  explicit Session(std::shared_ptr<FakeBackend::Impl> o, ws::stream<tcp::socket> s) : owner(std::move(o)), ws(std::move(s)) {}
  std::shared_ptr<FakeBackend::Impl> owner;
  ws::stream<tcp::socket> ws;
  std::deque<std::string> out;
  bool writing = false;
  bool closed = false;
  uint64_t query_set = 0;
  uint64_t ts = 0;
  std::map<uint64_t, std::string> queries;  // id -> path

  void send(const json& m) { send_text(m.dump()); }
  // A WebSocket stream allows one write at a time, so texts queue here and the writing flag keeps
  // a second chain from starting. Text sent after close is dropped.
  void send_text(std::string text) {
    if (closed) return;
    out.push_back(std::move(text));
    if (writing) return;
    writing = true;
    write_next();
  }
  void write_next() {
    if (out.empty() || closed) {
      writing = false;
      return;
    }
    // The shared string is captured by the handler because the buffer must stay alive until the
    // write completes.
    auto text = std::make_shared<std::string>(std::move(out.front()));
    out.pop_front();
    ws.text(true);
    ws.async_write(asio::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->write_next();
    });
  }
  // Ends the TCP connection without a WebSocket close handshake, so the client sees a sudden loss.
  // Repeated calls do nothing.
  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close(ec);
  }
  json version(uint64_t t) const { return {{"querySet", query_set}, {"ts", encode_ts(t)}, {"identity", 0}}; }
  // Returns null for a path with no value set, and callers then leave the query out, so the client
  // keeps waiting for it.
  json modification(uint64_t id, const std::string& path) {
    auto it = owner->queries.find(path);
    if (it == owner->queries.end()) return nullptr;
    if (it->second.is_object() && it->second.contains("$failed"))
      return {{"type", "QueryFailed"}, {"queryId", id}, {"errorMessage", it->second["$failed"]}, {"logLines", json::array()},
              {"journal", nullptr}};
    return {{"type", "QueryUpdated"}, {"queryId", id}, {"value", it->second}, {"logLines", json::array()}, {"journal", nullptr}};
  }
  // Moves the session one timestamp forward. The caller must update query_set first: adding the
  // first query with base 0 and new version 1 at ts 0 gives a start of (0, 0) and an end of (1,
  // 1).
  void transition(uint64_t start_qs, json mods) {
    json start = {{"querySet", start_qs}, {"ts", encode_ts(ts)}, {"identity", 0}};
    ++ts;
    send({{"type", "Transition"}, {"startVersion", start}, {"endVersion", version(ts)}, {"modifications", mods}});
  }
  // Ignores the hold flag, so setting a value reaches queries that were added while held.
  void push(const std::string& path) {
    json mods = json::array();
    for (auto& [id, p] : queries)
      if (p == path) {
        auto m = modification(id, p);
        if (!m.is_null()) mods.push_back(m);
      }
    if (!mods.empty()) transition(query_set, mods);
  }
  void start() { read(); }
  void read() {
    auto buffer = std::make_shared<beast::flat_buffer>();
    ws.async_read(*buffer, [self = shared_from_this(), buffer](beast::error_code ec, size_t) {
      if (ec) return self->close();
      json m = json::parse(beast::buffers_to_string(buffer->data()), nullptr, false);
      // Handled before the next read is started, so messages are processed one at a time in
      // arrival order.
      self->handle(m);
      self->read();
    });
  }
  void handle(const json& m) {
    auto type = m.value("type", "");
    if (type == "Connect") {
      std::lock_guard g(owner->lock);
      owner->connects.push_back(m);
    } else if (type == "ModifyQuerySet") {
      uint64_t base = m.value("baseVersion", uint64_t(0));
      query_set = m.value("newVersion", base);
      json mods = json::array();
      for (auto& mod : m["modifications"]) {
        if (mod.value("type", "") == "Add") {
          uint64_t id = mod["queryId"];
          std::string path = mod["udfPath"];
          queries[id] = path;
          json args = mod["args"].empty() ? json::object() : mod["args"][0];
          {
            std::lock_guard g(owner->lock);
            owner->calls.push_back({"Query", path, args});
          }
          bool hold;
          {
            std::lock_guard g(owner->lock);
            hold = owner->hold;
          }
          // A held query is still registered and recorded as a call; only its first value is
          // withheld.
          auto update = hold ? json(nullptr) : modification(id, path);
          if (!update.is_null()) mods.push_back(update);
        } else if (mod.value("type", "") == "Remove") {
          queries.erase(mod.value("queryId", uint64_t(0)));
          mods.push_back({{"type", "QueryRemoved"}, {"queryId", mod["queryId"]}});
        }
      }
      // Sent even with no modifications, so the client still learns that its new query set version
      // was reached.
      transition(base, mods);
    } else if (type == "Mutation" || type == "Action") {
      Call c{type, m.value("udfPath", ""), m["args"].empty() ? json::object() : m["args"][0]};
      auto reply = owner->answer(c);
      auto id = m.value("requestId", uint64_t(0));
      // The reply is already decided when this runs; a delay postpones only the sending. Capturing
      // self keeps the session alive until then.
      auto respond = [self = shared_from_this(), reply, id, type]() {
        if (reply.kind == Reply::Kind::Silence) return;
        if (reply.kind == Reply::Kind::Drop) return self->close();
        json r = {{"type", type == "Mutation" ? "MutationResponse" : "ActionResponse"}, {"requestId", id}, {"logLines", json::array()}};
        if (reply.kind == Reply::Kind::Value) {
          r["success"] = true;
          r["result"] = reply.value;
        } else {
          r["success"] = false;
          r["result"] = reply.message;
          if (reply.kind == Reply::Kind::AppError) r["errorData"] = reply.value;
        }
        if (type == "Mutation") {
          // The response names the timestamp that the empty transition right after it reaches: at
          // ts 4 it carries 5, and the transition goes from 4 to 5. A client that waits to observe
          // the mutation's timestamp can then finish it.
          r["ts"] = encode_ts(self->ts + 1);
          self->send(r);
          self->transition(self->query_set, json::array());
        } else {
          self->send(r);
        }
      };
      if (reply.delay.count() > 0) {
        auto timer = std::make_shared<asio::steady_timer>(ws.get_executor(), reply.delay);
        // The handler holds the timer itself, since destroying the timer would cancel the wait and
        // send the reply at once.
        timer->async_wait([timer, respond](beast::error_code) { respond(); });
      } else {
        respond();
      }
    }
  }
};

}  // namespace

// Must run on the io thread, as it walks sessions without the lock. Sessions that have ended are
// skipped.
void FakeBackend::Impl::push_all(const std::string& path) {
  for (auto& w : sessions)
    if (auto s = w.lock()) s->push(path);
}

void FakeBackend::Impl::accept_loop() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor ends up here too and stops the loop.
    if (ec) return;
    self->handle_http(std::make_shared<tcp::socket>(std::move(socket)));
    self->accept_loop();
  });
}

void FakeBackend::Impl::handle_http(std::shared_ptr<tcp::socket> socket) {
  auto buffer = std::make_shared<beast::flat_buffer>();
  // Room for uploads of a few MiB (previews at their size limit).
  auto parser = std::make_shared<http::request_parser<http::string_body>>();
  parser->body_limit(64 * 1024 * 1024);
  http::async_read(*socket, *buffer, *parser, [self = shared_from_this(), socket, buffer, parser](beast::error_code ec, size_t) {
    // A failed read, an oversized body included, gets no response; the socket closes when its last
    // reference goes.
    if (ec) return;
    auto* req = &parser->get();
    if (ws::is_upgrade(*req)) {
      auto s = std::make_shared<Session>(self, ws::stream<tcp::socket>(std::move(*socket)));
      s->ws.async_accept(*req, [s, self](beast::error_code ec) {
        if (ec) return;
        // Listed only after the handshake succeeds, so pushes never reach a stream that is still
        // opening.
        self->sessions.push_back(s);
        s->start();
      });
      return;
    }
    HttpResponse answer{404, "", "text/plain"};
    std::string target(req->target());
    {
      HttpRequest seen{std::string(req->method_string()), target, {}, req->body()};
      for (auto& field : *req) {
        std::string name(field.name_string());
        // Names are lowercased so that tests can look headers up without knowing the sender's
        // case. A repeated header keeps its last value.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = std::string(field.value());
      }
      std::lock_guard g(self->lock);
      self->http_requests.push_back(std::move(seen));
    }
    if (req->method() == http::verb::post && target == "/api/query") {
      json body = json::parse(req->body(), nullptr, false);
      Call c{"HttpQuery", body.value("path", ""), body.value("args", json::object())};
      // HTTP queries are answered by the script, not by the values from set_query(). Any reply
      // kind other than Value becomes an error status in the body, still with HTTP code 200, and
      // the reply's delay is not applied.
      auto reply = self->answer(c);
      json out = reply.kind == Reply::Kind::Value
                     ? json{{"status", "success"}, {"value", reply.value}, {"logLines", json::array()}}
                     : json{{"status", "error"}, {"errorMessage", reply.message}, {"logLines", json::array()}};
      answer = {200, out.dump(), "application/json"};
    } else {
      std::function<HttpResponse(const std::string&, const std::string&, const std::string&)> h;
      {
        std::lock_guard g(self->lock);
        // Copied out so the handler runs without the lock and may read the recorded traffic.
        h = self->http_handler;
      }
      if (h) answer = h(std::string(req->method_string()), target, req->body());
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), req->version());
    res->set(http::field::content_type, answer.content_type);
    for (auto& [name, value] : answer.headers) res->set(name, value);
    res->body() = answer.body;
    res->keep_alive(false);
    res->prepare_payload();
    // Holds the socket and response until the write ends. Shutting down the sending side then
    // marks the end, as each connection serves one request.
    http::async_write(*socket, *res, [socket, res](beast::error_code, size_t) {
      beast::error_code ec;
      socket->shutdown(tcp::socket::shutdown_send, ec);
    });
  });
}

FakeBackend::FakeBackend() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system choose a free port, which port() reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, because io.run() returns at once when it has no work. The
  // socket already listens, so clients can connect as soon as the constructor returns.
  impl_->accept_loop();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeBackend::~FakeBackend() {
  // Closing happens on the io thread, which owns the acceptor and sessions. After the join no
  // callback runs on it any more.
  asio::post(impl_->io, [impl = impl_] {
    impl->acceptor.close();
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->close();
    impl->io.stop();
  });
  impl_->thread.join();
}

int FakeBackend::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeBackend::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeBackend::on_function(std::function<Reply(const Call&)> script) {
  std::lock_guard g(impl_->lock);
  impl_->script = std::move(script);
}

void FakeBackend::on_http(std::function<HttpResponse(const std::string&, const std::string&, const std::string&)> h) {
  std::lock_guard g(impl_->lock);
  impl_->http_handler = std::move(h);
}

// Returns before the value is stored or pushed. When a script calls this during a mutation with no
// delay, the response goes out first and the new value follows in a later transition.
void FakeBackend::set_query(const std::string& path, json value) {
  asio::post(impl_->io, [impl = impl_, path, value] {
    impl->queries[path] = value;
    impl->push_all(path);
  });
}

// Uses the normal send queue but leaves the session's timestamp alone, so the text can be
// malformed or out of sequence.
void FakeBackend::send_raw(std::string text) {
  asio::post(impl_->io, [impl = impl_, text = std::move(text)] {
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->send_text(text);
  });
}

// Stored in the same map as values, so a later set_query() on the path replaces the failure.
void FakeBackend::fail_query(const std::string& path, const std::string& message) {
  set_query(path, json{{"$failed", message}});
}

// Turning the hold off sends nothing by itself; queries added meanwhile get a value at the next
// set_query() for their path.
void FakeBackend::hold_queries(bool hold) {
  std::lock_guard g(impl_->lock);
  impl_->hold = hold;
}

// The acceptor stays open, so clients can reconnect straight away.
void FakeBackend::drop_connections() {
  asio::post(impl_->io, [impl = impl_] {
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->close();
    impl->sessions.clear();
  });
}

std::vector<HttpRequest> FakeBackend::http_requests() const {
  std::lock_guard g(impl_->lock);
  return impl_->http_requests;
}

std::vector<Call> FakeBackend::calls() const {
  std::lock_guard g(impl_->lock);
  return impl_->calls;
}

std::vector<Call> FakeBackend::calls_to(const std::string& path) const {
  std::vector<Call> out;
  for (auto& c : calls())
    if (c.path == path) out.push_back(c);
  return out;
}

std::vector<json> FakeBackend::connects() const {
  std::lock_guard g(impl_->lock);
  return impl_->connects;
}

// Counts the Connect messages received so far, so it grows with each reconnect and does not fall
// on a drop.
size_t FakeBackend::connections() const { return connects().size(); }

bool FakeBackend::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check catches a condition that came true during the final sleep, and is the only
  // check when the limit is zero.
  return pred();
}

}  // namespace fakes
