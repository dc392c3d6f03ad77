/*
 * Serves one request per connection on a Unix stream socket, with a thread for each accepted
 * client. A connection reads a single line, records it, asks the script for an answer, sends the
 * answer's lines and closes. One mutex guards the script, the recorded lines and the worker list,
 * while the loops poll with short timeouts so that they notice the stop flag.
 */
#include "fakes/fake_claimd.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace fakes {

FakeClaimd::FakeClaimd(std::filesystem::path socket) : socket_(std::move(socket)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct starts zeroed and its last path byte is left alone, so the path stays
  // null-terminated.
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  ::unlink(socket_.c_str());
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard g(lock_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// Joining the acceptor first means no worker can be added afterwards. The list is swapped out so
// that the joins run without the mutex, which a worker may still need to record its request.
FakeClaimd::~FakeClaimd() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(lock_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listener_);
  ::unlink(socket_.c_str());
}

void FakeClaimd::on_request(std::function<ClaimdAnswer(const nlohmann::json&)> script) {
  std::lock_guard g(lock_);
  script_ = std::move(script);
}

std::vector<std::string> FakeClaimd::lines() const {
  std::lock_guard g(lock_);
  return lines_;
}

std::vector<std::string> FakeClaimd::ops() const {
  std::vector<std::string> out;
  for (auto& l : lines()) out.push_back(nlohmann::json::parse(l).value("op", ""));
  return out;
}

bool FakeClaimd::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

void FakeClaimd::serve(int fd) {
  std::string line;
  char c;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::read(fd, &c, 1) != 1) {
      ::close(fd);
      return;
    }
    if (c == '\n') break;
    line += c;
  }
  ClaimdAnswer answer;
  {
    std::lock_guard g(lock_);
    lines_.push_back(line);
    // The script runs with the mutex held, so it must not call lines(), ops() or on_request(),
    // which would lock it again.
    if (script_) answer = script_(nlohmann::json::parse(line));
  }
  for (auto& l : answer.lines) {
    if (answer.gap.count()) std::this_thread::sleep_for(answer.gap);
    std::string out = l + "\n";
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
  }
  if (answer.hold) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      // Counts an end of stream or a read error during a hold; bytes the client sends meanwhile
      // are dropped.
      if (::read(fd, &c, 1) <= 0) {
        ++closed_by_client_;
        break;
      }
    }
  }
  ::close(fd);
}

}  // namespace fakes
