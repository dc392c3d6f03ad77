#pragma once
// A live service on loopback: a WebSocket server that records every text frame it receives,
// in order and per connection, and answers from a script (an "err" frame, a close with a
// status code, silence, or a refused handshake).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct LiveAction {
  enum class Kind { None, Err, Close, Deaf } kind = Kind::None;
  uint16_t code = 1000;  // for Close
  static LiveAction none() { return {}; }
  static LiveAction err() { return {Kind::Err, 0}; }
  static LiveAction close(uint16_t code) { return {Kind::Close, code}; }
  // Stops reading: no pongs, no replies, the socket stays open.
  static LiveAction deaf() { return {Kind::Deaf, 0}; }
};

struct LiveFrame {
  int connection;  // counted from 0
  std::string text;
};

class FakeLive {
 public:
  FakeLive();
  ~FakeLive();
  std::string url() const;  // "ws://127.0.0.1:<port>/live"
  void refuse(bool on) { refuse_ = on; }
  void on_connect(std::function<LiveAction(int connection)> script);
  void on_frame(std::function<LiveAction(int connection, const std::string& text)> script);
  std::vector<LiveFrame> frames() const;
  std::vector<std::chrono::steady_clock::time_point> attempts() const;  // every TCP connection, refused ones too
  int connections() const { return connections_; }
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  void serve(int fd);
  std::shared_ptr<Impl> impl_;
  std::atomic<bool> refuse_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::function<LiveAction(int)> connect_script_;
  std::function<LiveAction(int, const std::string&)> frame_script_;
  std::vector<LiveFrame> frames_;
  std::vector<std::chrono::steady_clock::time_point> attempts_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
};

}  // namespace fakes
