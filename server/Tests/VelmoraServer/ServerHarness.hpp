#pragma once
// A velmora-server child on a free loopback port, and small blocking HTTP and WebSocket clients.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "ServerCore/JSONValue.hpp"
#include "Support/Subprocess.hpp"
#include "Support/Uuid.hpp"

namespace harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Answer {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
  // Parsed once; a reference, so keys can be read straight from a returned answer.
  const server::JSONValue& json() const {
    if (!parsed) parsed = server::JSONValue::parse(body);
    return *parsed;
  }
  mutable std::optional<server::JSONValue> parsed;
};

// Reads a child's pipe until `until` has arrived, the pipe ends or `limit` has passed (a guard
// against a hang, never a measure): the text read so far.
inline std::string readUntil(int fd, const std::string& until,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::string text;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

inline uint16_t freePort() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

inline Answer request(uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
                      const std::map<std::string, std::string>& headers = {}) {
  asio::io_context context;
  beast::tcp_stream stream(context);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  if (!body.empty() || method == http::verb::post || method == http::verb::put) req.prepare_payload();
  // A server may answer and close before the whole body is sent (413); its answer still counts.
  boost::system::error_code writeError;
  http::write(stream, req, writeError);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 30);
  if (method == http::verb::head) parser.skip(true);
  http::read(stream, buffer, parser);
  Answer answer;
  answer.status = parser.get().result_int();
  answer.body = parser.get().body();
  for (const auto& field : parser.get()) answer.headers[std::string(field.name_string())] = std::string(field.value());
  return answer;
}

inline Answer get(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {}) {
  return request(port, http::verb::get, target, "", headers);
}
inline Answer post(uint16_t port, const std::string& target, const std::string& body = "",
                   const std::map<std::string, std::string>& headers = {}) {
  return request(port, http::verb::post, target, body, headers);
}

// A blocking WebSocket client of /ws.
class Socket {
 public:
  Socket(uint16_t port, const std::string& target) : socket_(context_) {
    tcp::resolver resolver(context_);
    asio::connect(socket_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    socket_.handshake("127.0.0.1:" + std::to_string(port), target);
  }
  server::JSONValue read() {
    beast::flat_buffer buffer;
    socket_.read(buffer);
    return server::JSONValue::parse(beast::buffers_to_string(buffer.data()));
  }
  // Reads until a message of that type arrives.
  server::JSONValue readType(const std::string& type) {
    for (;;) {
      auto message = read();
      if (*message.get("type")->asString() == type) return message;
    }
  }
  void close() { socket_.close(beast::websocket::close_code::normal); }

 private:
  asio::io_context context_;
  beast::websocket::stream<tcp::socket> socket_;
};

// The server as a child process with its data in a fresh folder, and no memory floor unless the
// test gives one: the workers of these tests need next to nothing, and what else the machine
// runs must not stop them.
class Server {
 public:
  // `launcher` comes before the program on the command line (such as prlimit and its limits).
  explicit Server(std::vector<std::string> args = {}, std::map<std::string, std::string> environment = {},
                  std::vector<std::string> launcher = {})
      : data_(std::filesystem::temp_directory_path() / ("velmora-server-test-" + support::uuidV4())) {
    std::filesystem::create_directories(data_);
    port_ = freePort();
    support::SpawnOptions options;
    options.argv = std::move(launcher);
    for (std::string word : {std::string(VELMORA_SERVER_BIN), std::string("--host"), std::string("127.0.0.1"),
                             std::string("--port"), std::to_string(port_), std::string("--data"), data_.string(),
                             std::string("--web"), (data_ / "web").string(), std::string("--latents"),
                             (data_ / "latents").string(), std::string("--models"), (data_ / "models").string(),
                             std::string("--mem-floor-gb"), std::string("0")}) {
      options.argv.push_back(std::move(word));
    }
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.unsetEnvironment = {"VELMORA_SERVER_TOKEN", "VELMORA_PARENT_PID", "VELMORA_SERVER_PORT"};
    options.setEnvironment = std::move(environment);
    options.stdoutMode = support::StreamMode::null;
    options.stderrMode = support::StreamMode::pipe;
    options.newProcessGroup = true;
    child_ = support::Subprocess::spawn(options);
    waitReady();
  }
  ~Server() {
    if (!child_.reaped()) {
      child_.signalGroup(SIGKILL);
      child_.wait();
    }
    std::error_code ignored;
    std::filesystem::remove_all(data_, ignored);
  }
  uint16_t port() const { return port_; }
  const std::filesystem::path& data() const { return data_; }
  support::Subprocess& child() { return child_; }
  // Sends the signal and returns the exit status.
  support::ExitStatus stop(int signal = SIGTERM) {
    child_.signal(signal);
    auto status = child_.waitFor(std::chrono::seconds(10));
    return status.value_or(support::ExitStatus{});
  }

 private:
  void waitReady() {
    for (int attempt = 0; attempt < 500; ++attempt) {
      try {
        request(port_, http::verb::get, "/prompt");
        return;
      } catch (const std::exception&) {
        if (child_.tryWait()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    FAIL() << "velmora-server did not start";
  }

  std::filesystem::path data_;
  uint16_t port_ = 0;
  support::Subprocess child_;
};

}  // namespace harness
