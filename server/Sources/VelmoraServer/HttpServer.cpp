/*
 * Accepts connections and runs one coroutine per connection that reads requests, has them routed
 * and writes the answers. accept() hands each socket to a network loop, where session() checks the
 * head with the router's guards before it reads the body. Routing and hub calls cross to the main
 * loop through onMain(), while socket work stays on the connection's own loop. The busy count and
 * flag tell stop() which connections to leave alone, and stopping_ ends the loops.
 */
#include "VelmoraServer/HttpServer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>

#include "Support/Subprocess.hpp"

namespace server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// With this token an await returns the error as part of a tuple instead of throwing, so each
// caller has to look at it.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadRoom = 1 << 20;

namespace {
// Counts a request in progress for the length of a scope.
struct Busy {
  std::shared_ptr<std::atomic<size_t>> count;
  bool& flag;
  Busy(std::shared_ptr<std::atomic<size_t>> count, bool& flag) : count(std::move(count)), flag(flag) {
    // The parameter hides the member of the same name and has been moved from, hence this->count.
    // The count is atomic because sessions on several threads share it; the flag is a plain bool
    // and needs this object created and destroyed on the connection's own loop.
    ++*this->count;
    flag = true;
  }
  ~Busy() {
    --*count;
    flag = false;
  }
};

// Reads what the client still sends so that closing does not reset the connection before it
// has read the answer.
Task<void> discardRest(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> sink(65536);
  // Set once before the loop, so two seconds bound the whole drain and not each read; a client
  // that keeps sending cannot hold the connection longer.
  stream.expires_after(std::chrono::seconds(2));
  for (;;) {
    auto [error, bytes] = co_await stream.async_read_some(asio::buffer(sink.data(), sink.size()), kUse);
    if (error) break;
  }
  stream.expires_never();
}

// Runs `task` on the main event loop and resumes the caller on its own loop.
template <class T>
Task<T> onMain(asio::io_context& main, Task<T> task) {
  auto here = co_await asio::this_coro::executor;
  // On the main loop already, as when there are no network loops, the task is awaited directly and
  // needs no hop.
  if (here == main.get_executor()) co_return co_await std::move(task);
  co_return co_await asio::co_spawn(main, std::move(task), asio::use_awaitable);
}

// Shortages that can pass, for which accept() waits before it tries again.
bool outOfResources(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == boost::system::errc::too_many_files_open_in_system;
}

bool isUpload(const Request& request) {
  std::string_view target = request.target();
  // Drops the query before comparing, so "/api/files?x=1" still counts as an upload. The target is
  // compared without percent-decoding.
  target = target.substr(0, target.find('?'));
  return request.method() == http::verb::post && (target == "/api/files" || target == "/velmora/files");
}

}  // namespace

tcp::acceptor HttpServer::listen(asio::io_context& context, const std::string& host, uint16_t port) {
  tcp::resolver resolver(context);
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
  // Only the first resolved address is bound, even when the host name has several.
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  tcp::acceptor acceptor(context);
  acceptor.open(endpoint.protocol());
  // A worker or tool started later must not keep the port bound after the server is gone.
  support::closeOnExec(acceptor.native_handle());
  // Has to be set before bind() to have an effect.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(256);
  return acceptor;
}

HttpServer::HttpServer(asio::io_context& context, NetworkLoops& loops, tcp::acceptor acceptor, const Router& router,
                       Hub& hub, Greeting greeting)
    : context_(context),
      router_(router),
      hub_(hub),
      greeting_(std::move(greeting)),
      acceptor_(std::move(acceptor)),
      loops_(loops) {}

// The coroutine is detached and uses this object, so the server must outlive it and the sessions
// it starts.
void HttpServer::serve() { asio::co_spawn(context_, accept(), asio::detached); }

// Asks the socket, so a server started with port 0 reports the port the system chose. Throws once
// the acceptor is closed.
uint16_t HttpServer::port() const { return acceptor_.local_endpoint().port(); }

void HttpServer::stop() {
  // Set before the list is walked: a session that registers too late to be found there sees the
  // flag and ends by itself.
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  std::lock_guard lock(connectionsLock_);
  for (auto& weak : connections_) {
    auto connection = weak.lock();
    if (!connection) continue;
    // Posted because the busy flag and the stream belong to the connection's loop; the captured
    // pointer keeps the connection alive until then. A busy connection is skipped and closes after
    // its answer, which session() marks as not keep-alive. One still sending its request is not
    // busy yet and is closed.
    asio::post(connection->stream.get_executor(), [connection] {
      if (connection->busy) return;
      boost::system::error_code ignored;
      connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      connection->stream.close();
    });
  }
}

Task<void> HttpServer::accept() {
  asio::steady_timer timer(context_);
  auto pause = kAcceptPause;
  bool starved = false;
  while (!stopping_) {
    auto& loop = loops_.empty() ? context_ : loops_.next();
    // The new socket is bound to the chosen loop, and its session is spawned on that same loop
    // below.
    auto [error, socket] = co_await acceptor_.async_accept(loop, kUse);
    if (error) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Other errors concern a single connection attempt, so the next accept follows at once.
      if (!outOfResources(error)) continue;
      // The connection waits in the backlog; retrying at once would only spin. Connections
      // already open go on being served meanwhile, and may free what is missing.
      if (!starved) {
        starved = true;
        std::fprintf(stderr, "velmora-server: cannot accept connections (%s); retrying\n", error.message().c_str());
      }
      timer.expires_after(pause);
      co_await timer.async_wait(kUse);
      // Successive waits are 100, 200, 400, 800 and then 1000 ms; a successful accept resets them.
      pause = std::min(pause * 2, kAcceptPauseLimit);
      continue;
    }
    if (starved) std::fprintf(stderr, "velmora-server: accepting connections again\n");
    starved = false;
    pause = kAcceptPause;
    support::closeOnExec(socket.native_handle());
    socket.set_option(tcp::no_delay(true), error);
    asio::co_spawn(loop, session(std::move(socket)), asio::detached);
  }
}

Task<void> HttpServer::session(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(Connection{beast::tcp_stream(std::move(socket))});
  {
    std::lock_guard lock(connectionsLock_);
    // The list holds weak pointers and so keeps no connection open; clearing expired ones here
    // stops it from growing with every past connection.
    connections_.remove_if([](const auto& weak) { return weak.expired(); });
    connections_.push_back(connection);
  }
  // Lives across requests, because a read may already have taken in the start of the next one. The
  // parser, in contrast, serves a single message.
  beast::flat_buffer buffer;
  while (!stopping_) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The head says which limit applies; nothing of the body is read before the guards pass.
    parser.body_limit(boost::none);
    auto [headerError, headerBytes] = co_await http::async_read_header(connection->stream, buffer, parser, kUse);
    // Two limits lead to the same answer: the bytes of the head, which the parser checks, and the
    // number of fields, counted here. 1000 fields pass, 1001 do not.
    bool tooLarge = headerError == http::error::header_limit ||
                    (!headerError && static_cast<size_t>(std::distance(parser.get().begin(), parser.get().end())) >
                                         kHeaderFieldLimit);
    if (tooLarge) {
      co_await refuse(*connection, emptyAnswer(http::status::request_header_fields_too_large), false);
      break;
    }
    if (headerError) break;
    RequestContext context = Router::contextFor(parser.get());
    if (auto refused = router_.admit(parser.get(), context)) {
      // An unread body would be taken for the next request head, so the connection is kept only
      // when the request has no body left to read.
      bool bodyFollows = !parser.is_done();
      bool keepAlive = parser.get().keep_alive() && !bodyFollows;
      if (parser.get().method() == http::verb::head) refused->body().clear();
      if (!co_await refuse(*connection, std::move(*refused), keepAlive) || !keepAlive) break;
      continue;
    }
    context.admitted = true;
    size_t limit = isUpload(parser.get()) ? kUploadLimit : kBodyLimit;
    parser.body_limit(limit);
    boost::system::error_code bodyError;
    // A declared length is refused before any of the body is read: 40000000 bytes exceed the
    // ordinary limit of 33554432 but fit an upload. Without a declared length, as with a chunked
    // body, the parser applies the limit while reading.
    if (parser.content_length() && *parser.content_length() > limit) {
      bodyError = http::error::body_limit;
    } else {
      // Each read takes at most the buffer's free room: a large body gets room for large
      // reads while it arrives, and the connection gives it back afterwards.
      bool large = parser.content_length().value_or(kReadRoom) >= kReadRoom;
      if (large) buffer.reserve(kReadRoom);
      auto [error, bodyBytes] = co_await http::async_read(connection->stream, buffer, parser, kUse);
      bodyError = error;
      if (large) buffer.shrink_to_fit();
    }
    if (bodyError == http::error::body_limit) {
      co_await refuse(*connection, emptyAnswer(http::status::payload_too_large), false);
      break;
    }
    if (bodyError) break;
    Request request = parser.release();
    // Lasts until the end of this loop pass and so covers writing the answer. It is optional so
    // that it can end early for a WebSocket, which would otherwise count as a request in progress
    // for as long as it stays open.
    std::optional<Busy> busy(std::in_place, busy_, connection->busy);
    Response response = co_await onMain(context_, router_.handle(request, context));
    if (websocket::is_upgrade(request) && context.rawPath == "/ws" && context.upgrade) {
      busy.reset();
      co_await webSocket(connection, std::move(request), context.queryValue("clientId"));
      co_return;
    }
    response.set(http::field::server, "velmora-server");
    response.keep_alive(request.keep_alive() && !stopping_);
    // HEAD gets the length the body would have had, but not the body. An already empty body, as
    // with a file from disk, leaves the headers as the route set them.
    if (request.method() == http::verb::head && !response.body().empty()) {
      auto length = response.body().size();
      response.body().clear();
      response.content_length(length);
    }
    // Read now, because the headers may be moved into the file response below.
    bool closes = response.need_eof();
    boost::system::error_code writeError;
    if (context.file && request.method() != http::verb::head) {
      http::response<http::file_body> fromDisk(std::move(response.base()), std::move(*context.file));
      auto [error, written] = co_await http::async_write(connection->stream, fromDisk, kUse);
      writeError = error;
    } else {
      auto [error, written] = co_await http::async_write(connection->stream, response, kUse);
      writeError = error;
    }
    if (writeError || closes) break;
  }
  boost::system::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// The caller has to leave its loop when it passed keepAlive as false. If the server began stopping
// meanwhile, the answer announces the close anyway and the session's loop condition ends it.
Task<bool> HttpServer::refuse(Connection& connection, Response response, bool keepAlive) {
  Busy busy(busy_, connection.busy);
  response.set(http::field::server, "velmora-server");
  response.keep_alive(keepAlive && !stopping_);
  auto [error, written] = co_await http::async_write(connection.stream, response, kUse);
  if (error) co_return false;
  if (!response.keep_alive()) co_await discardRest(connection.stream);
  co_return true;
}

Task<void> HttpServer::webSocket(std::shared_ptr<Connection> connection, Request request,
                                 std::optional<std::string> clientId) {
  // Shared because the writer given to the hub holds the socket too. The connection's own stream
  // is moved from and must not be used after this.
  auto socket = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(connection->stream));
  // 15 seconds for the handshake, 30 seconds of silence before the connection counts as dead, and
  // pings that keep a quiet but living client connected.
  websocket::stream_base::timeout timeouts{std::chrono::seconds(15), std::chrono::seconds(30), true};
  socket->set_option(timeouts);
  socket->read_message_max(16384);
  socket->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "velmora-server"); }));
  auto [acceptError] = co_await socket->async_accept(request, kUse);
  if (acceptError) co_return;
  socket->text(true);
  // The hub writes from the main loop; each write is carried over to the socket's own loop.
  Hub::Writer writer = [socket](const std::string& text, std::function<void(bool)> done) {
    // The text is copied into shared storage that the completion handler holds, since the buffer
    // must stay valid until the write ends. Beast allows one write at a time per socket and
    // nothing queues here, so the caller must wait for done, which runs on the socket's loop.
    auto message = std::make_shared<std::string>(text);
    asio::post(socket->get_executor(), [socket, message, done = std::move(done)]() mutable {
      socket->async_write(asio::buffer(*message), [message, done = std::move(done)](beast::error_code error, size_t) {
        done(!error);
      });
    });
  };
  // Capturing by reference works because this coroutine stays suspended until the task is
  // finished. The greeting follows the registration and uses the id the hub returned, which need
  // not be the one the client asked for.
  auto registration = co_await onMain(context_, [&]() -> Task<Hub::Registration> {
    auto added = hub_.add(std::move(writer), clientId);
    if (greeting_) greeting_(added.id);
    co_return added;
  }());
  beast::flat_buffer buffer;
  // Client messages are read and thrown away. The read must stay pending all the same, since Beast
  // handles pings and close frames during reads and its error is what ends the loop.
  for (;;) {
    auto [error, bytes] = co_await socket->async_read(buffer, kUse);
    if (error) break;
    buffer.consume(buffer.size());
  }
  co_await onMain(context_, [&]() -> Task<void> {
    hub_.remove(registration.id, registration.connection);
    co_return;
  }());
}

}  // namespace server
