#pragma once
// A lease daemon on a Unix socket: records each request line and answers from a script.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct ClaimdAnswer {
  std::vector<std::string> lines;  // sent in order, one per line
  std::chrono::milliseconds gap{0};
  bool hold = false;               // keep the connection open (silent) until the client closes it
};

class FakeClaimd {
 public:
  explicit FakeClaimd(std::filesystem::path socket);
  ~FakeClaimd();
  const std::filesystem::path& socket() const { return socket_; }
  void on_request(std::function<ClaimdAnswer(const nlohmann::json& request)> script);
  std::vector<std::string> lines() const;  // raw request lines, without the line feed
  std::vector<std::string> ops() const;
  int closed_by_client() const { return closed_by_client_; }
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void serve(int fd);
  std::filesystem::path socket_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_by_client_{0};
  mutable std::mutex lock_;
  std::function<ClaimdAnswer(const nlohmann::json&)> script_;
  std::vector<std::string> lines_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace fakes
