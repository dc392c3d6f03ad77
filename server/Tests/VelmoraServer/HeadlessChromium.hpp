/*
 * Starts the browser, learns its WebSocket address from what it prints on stderr, attaches to a
 * new page and then turns each operation into a numbered JSON request. call() reads until its own
 * reply arrives and stores the events it meets on the way in events_, which waitForLoad() empties
 * before it reads more from the socket. The two navigating methods clear events_ first, so an old
 * load event cannot end a new wait. The drain thread touches only the stderr descriptor and
 * stopping_; all else is used without a lock, so one thread should drive an instance.
 */
#pragma once
// A headless Chromium driven over its DevTools protocol: one page, navigated, evaluated in and
// waited on. The browser runs in its own process group with a fresh profile, both gone with it.
#include <poll.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "ServerCore/JSONValue.hpp"
#include "ServerHarness.hpp"
#include "Support/Subprocess.hpp"
#include "Support/Uuid.hpp"

namespace harness {

class HeadlessChromium {
 public:
  // VELMORA_TEST_CHROMIUM, else chromium or chromium-browser on PATH.
  static std::optional<std::string> find() {
    // A variable that is set but empty counts as unset. A set value is returned as it is, without
    // looking whether the program exists.
    if (const char* set = std::getenv("VELMORA_TEST_CHROMIUM"); set && *set) return std::string(set);
    for (const char* name : {"chromium", "chromium-browser"}) {
      if (auto path = support::findExecutable(name)) return path->string();
    }
    return std::nullopt;
  }

  explicit HeadlessChromium(const std::string& program)
      : profile_(std::filesystem::temp_directory_path() / ("velmora-chromium-" + support::uuidV4())), socket_(context_) {
    support::SpawnOptions options;
    // Port 0 lets the browser choose a free port, so several can run at once; the chosen port is
    // then known only from its stderr.
    options.argv = {program, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + profile_.string(), "--remote-debugging-port=0", "about:blank"};
    // Chromium's sandbox refuses to run as root.
    if (::geteuid() == 0) options.argv.insert(options.argv.begin() + 1, "--no-sandbox");
    options.stdinMode = support::StreamMode::null;
    options.stdoutMode = support::StreamMode::null;
    options.stderrMode = support::StreamMode::pipe;
    options.newProcessGroup = true;
    browser_ = support::Subprocess::spawn(options);
    const std::string mark = "DevTools listening on ws://";
    std::string said = readUntil(browser_.stderrFd(), mark, std::chrono::seconds(120));
    if (said.find(mark) == std::string::npos) throw std::runtime_error("chromium opened no DevTools port: " + said);
    // The first read may stop right behind the mark, before the address is complete. The newline
    // is searched from the mark on, so line ends in earlier output do not count.
    while (said.find('\n', said.find(mark)) == std::string::npos) {
      std::string more = readUntil(browser_.stderrFd(), "\n", std::chrono::seconds(120));
      if (more.empty()) throw std::runtime_error("chromium's DevTools line ended early: " + said);
      said += more;
    }
    // What the browser says from now on is not read, and must not fill its pipe.
    drain_ = std::thread([this, fd = browser_.stderrFd()] {
      char sink[4096];
      while (!stopping_) {
        pollfd ready{fd, POLLIN, 0};
        // The 100 ms timeout bounds how long the destructor waits in join(), since stopping_ is
        // looked at again after each round. End of file or a read error ends the thread as well.
        if (::poll(&ready, 1, 100) > 0 && ::read(fd, sink, sizeof sink) <= 0) break;
      }
    });
    std::string url = said.substr(said.find(mark) + mark.size());
    url = url.substr(0, url.find_first_of("\r\n"));
    std::string hostPort = url.substr(0, url.find('/'));
    std::string path = url.substr(url.find('/'));
    std::string host = hostPort.substr(0, hostPort.rfind(':'));
    std::string port = hostPort.substr(hostPort.rfind(':') + 1);
    boost::asio::ip::tcp::resolver resolver(context_);
    boost::asio::connect(socket_.next_layer(), resolver.resolve(host, port));
    // Accepts messages of up to 64 MiB, so a large evaluation result does not fail the read.
    socket_.read_message_max(64 << 20);
    socket_.handshake(hostPort, path);
    auto target = call("Target.createTarget", server::JSONValue::object({{"url", "about:blank"}}));
    // With flatten set, messages for the page travel over this same socket and are told apart by a
    // top-level sessionId, which is how call() addresses them.
    auto attached = call("Target.attachToTarget",
                         server::JSONValue::object({{"targetId", *target.get("targetId")->asString()}, {"flatten", true}}));
    session_ = *attached.get("sessionId")->asString();
    // The page reports its load events only after this call; without it waitForLoad() would block.
    call("Page.enable", server::JSONValue::Object{}, session_);
  }

  // The order matters: the browser is killed before its profile is removed, so it no longer writes
  // there, and the thread is joined before browser_ and its descriptor go away. Both error_code
  // overloads keep the destructor from throwing.
  ~HeadlessChromium() {
    boost::system::error_code ignored;
    socket_.next_layer().close(ignored);
    browser_.kill();
    // A helper of the browser outside its group may still hold the pipe open.
    stopping_ = true;
    if (drain_.joinable()) drain_.join();
    std::error_code gone;
    std::filesystem::remove_all(profile_, gone);
  }

  // Loads the page and waits for its load event (after any redirects).
  void navigate(const std::string& url) {
    // Must come before the request, because the load event may arrive ahead of the reply and is
    // then kept by call().
    events_.clear();
    call("Page.navigate", server::JSONValue::object({{"url", url}}), session_);
    waitForLoad();
  }

  // The value of a JavaScript expression in the page, as text.
  std::string evaluate(const std::string& expression) {
    auto result = call("Runtime.evaluate",
                       server::JSONValue::object({{"expression", expression}, {"returnByValue", true}}), session_);
    // An undefined result has no value and becomes an empty text. Strings come back without
    // quotes, other values as JSON, so 42 gives "42".
    const server::JSONValue* value = result.get("result")->get("value");
    if (!value) return "";
    return value->asString() ? *value->asString() : value->dump();
  }

  // Runs an expression that starts a navigation, and waits for the new page's load event.
  void evaluateAndWaitForLoad(const std::string& expression) {
    events_.clear();
    evaluate(expression);
    waitForLoad();
  }

 private:
  server::JSONValue call(const std::string& method, server::JSONValue params, const std::string& session = "") {
    int64_t id = ++lastId_;
    JSONValue::Object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    socket_.text(true);
    socket_.write(boost::asio::buffer(server::JSONValue(std::move(message)).dump()));
    for (;;) {
      auto reply = read();
      const server::JSONValue* replyId = reply.get("id");
      // A message without an id is an event, not a reply. It is kept in order for waitForLoad()
      // and not dropped.
      if (!replyId) {
        events_.push_back(std::move(reply));
        continue;
      }
      if (replyId->asInt() != id) continue;
      if (const server::JSONValue* error = reply.get("error")) throw std::runtime_error(method + ": " + error->dump());
      return *reply.get("result");
    }
  }

  void waitForLoad() {
    for (;;) {
      // Events ahead of the load event are discarded; those behind it stay queued until the next
      // navigation clears them.
      while (!events_.empty()) {
        auto event = std::move(events_.front());
        events_.pop_front();
        const server::JSONValue* method = event.get("method");
        if (method && method->asString() && *method->asString() == "Page.loadEventFired") return;
      }
      events_.push_back(read());
    }
  }

  server::JSONValue read() {
    boost::beast::flat_buffer buffer;
    socket_.read(buffer);
    return server::JSONValue::parse(boost::beast::buffers_to_string(buffer.data()));
  }

  using JSONValue = server::JSONValue;
  std::filesystem::path profile_;
  support::Subprocess browser_;
  std::thread drain_;
  std::atomic<bool> stopping_ = false;
  // Declared before socket_, which is built on it and must be destroyed first.
  boost::asio::io_context context_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
  std::string session_;
  std::deque<server::JSONValue> events_;
  int64_t lastId_ = 0;
};

}  // namespace harness
