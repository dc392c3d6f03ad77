/*
 * Answers HTTP requests for tests from one accepting thread, which hands each connection to a
 * detached thread that serves a single request and closes. A test registers bodies and headers by
 * target, puts base() in front of the target to form the address, and reads the requests back with
 * seen(). The registered data and the record share one mutex, while the stop flag and the delay
 * are atomics.
 */
#pragma once
// A model hub on loopback for curl: HEAD answers with scripted headers, GET serves the bytes
// and honours "Range: bytes=N-". Every request is recorded.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeHub {
 public:
  struct Head {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  };
  struct Seen {
    std::string method, target, authorization, range;
  };

  // Port 0 lets the system pick a free port, which base() reads back from the acceptor.
  FakeHub() : acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the body, not the initializer list, because serve and answer use members declared
    // after thread_, which must exist first.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHub() {
    // Set before the connection below: accept blocks, and the poke makes it return so that the
    // loop sees the flag. In the other order the loop could go back to waiting and the join would
    // hang.
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::io_context wake;
    boost::asio::ip::tcp::socket poke(wake);
    poke.connect(acceptor_.local_endpoint(), ignored);
    poke.close();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void file(const std::string& target, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[target] = std::move(bytes);
  }
  void head(const std::string& target, Head head) {
    std::lock_guard lock(mutex_);
    heads_[target] = std::move(head);
  }
  // GETs wait this long before answering.
  void stall(int milliseconds) { stall_ = milliseconds; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(context_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) continue;
      std::thread([this, socket = std::move(socket)]() mutable { answer(std::move(socket)); }).detach();
    }
  }
  void answer(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    std::string target(request.target());
    http::response<http::string_body> response;
    response.version(11);
    response.keep_alive(false);
    {
      // Recorded before the delay and the lookup, so a stalled or unknown request already shows in
      // seen().
      std::lock_guard lock(mutex_);
      seen_.push_back({std::string(request.method_string()), target, std::string(request[http::field::authorization]),
                       std::string(request[http::field::range])});
    }
    std::string bytes;
    bool known = false;
    Head head;
    {
      // Copies are taken under the lock so that neither the delay nor the sending holds it.
      std::lock_guard lock(mutex_);
      if (files_.count(target)) bytes = files_[target], known = true;
      if (heads_.count(target)) head = heads_[target];
    }
    if (request.method() == http::verb::head) {
      response.result(head.status);
      for (auto& [name, value] : head.headers) response.set(name, value);
      // A scripted redirect or error therefore carries no length. A target without a scripted head
      // gets status 200.
      if (head.status == 200 && known) response.content_length(bytes.size());
      http::response_serializer<http::string_body> serializer(response);
      // Sends the header alone, since a HEAD answer may announce a length but has no body.
      serializer.split(true);
      http::write_header(socket, serializer, error);
    } else if (!known) {
      response.result(http::status::not_found);
      response.prepare_payload();
      http::write(socket, response, error);
    } else {
      if (stall_) std::this_thread::sleep_for(std::chrono::milliseconds(stall_.load()));
      std::string range(request[http::field::range]);
      size_t from = 0;
      // For "bytes=100-" the text after the prefix is "100-", and stoul stops at the dash, giving
      // 100. An offset of 0 is answered as a plain 200.
      if (range.rfind("bytes=", 0) == 0) from = std::stoul(range.substr(6));
      response.result(from ? http::status::partial_content : http::status::ok);
      // Resuming at 100 in a file of 250 bytes gives "bytes 100-249/250".
      if (from) response.set(http::field::content_range, "bytes " + std::to_string(from) + "-" +
                                                            std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()));
      // substr throws for a start beyond the end, so the offset is held to the size and such a
      // request gets an empty body.
      response.body() = bytes.substr(std::min(from, bytes.size()));
      response.prepare_payload();
      http::write(socket, response, error);
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
  }

  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> stall_{0};
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Head> heads_;
  std::vector<Seen> seen_;
};
