/*
 * Answers HTTP requests on a loopback port from a script, one request per connection. An accept
 * loop hands each socket to a detached thread, which reads the request head, records the parsed
 * request, runs the script and sends the status, headers, body pieces and generated bytes, with
 * the scripted pauses between them. The acceptor and the connection threads share ownership of the
 * state, so it outlives the host object while a connection is still being served.
 */
#include "fakes/fake_file_host.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace fakes {

struct FakeFileHost::Impl {
  std::function<FileAnswer(const FileRequest&)> script;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex lock;
  std::vector<FileRequest> requests;

  // Sleeps in short steps so that a stopping host does not wait out a long pause.
  bool pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // False means the host is stopping, which makes the caller give up the rest of the answer. A
    // zero pause returns at once.
    return !stopping;
  }

  static bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
      // A send may take only part of the data, so the loop moves on by what was accepted.
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the test process.
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Reads until the blank line that ends the headers, or returns false if the client closes first.
  // The last chunk may carry bytes past that line; parse stops at the blank line and ignores them.
  static bool read_head(int fd, std::string& head) {
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  static FileRequest parse(const std::string& head) {
    FileRequest r;
    auto line_end = head.find("\r\n");
    auto first = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
    // the target the 2 from position 4, "/a".
    auto s1 = first.find(' '), s2 = first.find(' ', s1 + 1);
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      auto line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        // Drops leading spaces; a value with nothing else finds npos and becomes empty. When a
        // name is repeated, the last value wins.
        value.erase(0, value.find_first_not_of(' '));
        r.headers[name] = value;
      }
      pos = end + 2;
    }
    return r;
  }

  void serve(int fd) {
    std::string head;
    if (read_head(fd, head)) {
      auto request = parse(head);
      {
        std::lock_guard g(lock);
        requests.push_back(request);
      }
      // Called without the lock, so the script may run on several connection threads at once.
      auto answer = script(request);
      // The length is declared before anything is sent, so it adds up both sources: pieces of 3
      // and 5 bytes with 10 generated ones give 18.
      uint64_t length = answer.generated;
      for (auto& p : answer.body) length += p.bytes.size();
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " + std::to_string(length) +
                        "\r\nConnection: close\r\n";
      for (auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
      out += "\r\n";
      bool ok = pause(answer.head_pause) && send_all(fd, out.data(), out.size());
      for (auto& p : answer.body) {
        if (!ok || !pause(p.pause)) break;
        ok = send_all(fd, p.bytes.data(), p.bytes.size());
      }
      std::vector<char> chunk(1 << 20);
      for (uint64_t sent = 0; ok && sent < answer.generated && !stopping;) {
        // The last round is cut to what remains: 2.5 MiB goes out as 1, 1 and 0.5 MiB. Each byte
        // depends on its offset in the generated run, not on the chunk it falls in.
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), answer.generated - sent));
        for (size_t i = 0; i < n; ++i) chunk[i] = generated_byte(sent + i);
        ok = send_all(fd, chunk.data(), n);
        sent += n;
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
};

FakeFileHost::FakeFileHost(std::function<FileAnswer(const FileRequest&)> script) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left at 0, so the kernel picked a free one at bind; it is read back here for
  // url() and port().
  socklen_t len = sizeof a;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  ::listen(impl_->listener, 64);
  impl_->acceptor = std::thread([impl = impl_] {
    while (!impl->stopping) {
      pollfd p{impl->listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([impl, fd] { impl->serve(fd); }).detach();
    }
  });
}

FakeFileHost::~FakeFileHost() {
  impl_->stopping = true;
  impl_->acceptor.join();
  ::close(impl_->listener);
}

std::string FakeFileHost::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeFileHost::port() const { return impl_->port; }

std::vector<FileRequest> FakeFileHost::requests() const {
  std::lock_guard g(impl_->lock);
  return impl_->requests;
}

}  // namespace fakes
