/*
 * Answers newline-separated requests on a Unix-domain socket. start binds and listens before it
 * launches the accept thread, which gives each connection a thread of its own; that thread splits
 * the input into lines and writes back the handler's replies. stop ends accepting and sets the
 * flag the loops test, and the destructor then joins the threads. Separate mutexes guard the flag,
 * the active count and the connection lists. The handler runs under none of them, so several
 * connection threads may be in it at once.
 */
#include "mcp/LocalMCP/AgentSocketServer.hpp"

#include "mcp/LocalMCP/AgentSocketClient.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace mcp {
namespace {

void nameThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());  // Linux allows 15 bytes
}

// Each failure gives an invalid descriptor. bind creates the socket file and fails if anything
// already exists at the path, which is how bindAndListen notices an earlier server or a leftover.
UniqueFd bindSocket(const std::string& path) {
  if (path.size() >= kSocketPathCapacity) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

bool isSocketFile(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A reply that is a JSON object, even an error, counts as a live server; a failed connection, a
// time-out or a malformed reply counts as none.
bool someoneServes(const std::string& path) {
  try {
    AgentSocketClient(path, 2.0).call("ping", Json::object(), 1);
    return true;
  } catch (const TransportError&) {
    return false;
  }
}

}  // namespace

AgentSocketServer::AgentSocketServer(std::string path, std::string threadName, Handler handler,
                                     ConnectionCount connections)
    : path_(std::move(path)), threadName_(std::move(threadName)), handler_(std::move(handler)),
      connections_(std::move(connections)) {}

std::unique_ptr<AgentSocketServer> AgentSocketServer::start(std::string path,
                                                            std::string threadName,
                                                            Handler handler,
                                                            ConnectionCount connections) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<AgentSocketServer> server(new AgentSocketServer(
      std::move(path), std::move(threadName), std::move(handler), std::move(connections)));
  if (!server->bindAndListen()) return nullptr;
  // The raw pointer stays good when the unique_ptr moves, and the destructor joins this thread
  // before the members go.
  server->acceptThread_ = std::thread([raw = server.get()] { raw->acceptLoop(); });
  return server;
}

bool AgentSocketServer::bindAndListen() {
  std::error_code ignored;
  // An error here is not reported by itself: without the folder, the bind below fails.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
  listener_ = bindSocket(path_);
  if (!listener_.valid()) {
    // The ping must come before the unlink, or a running server would lose its socket file.
    if (someoneServes(path_)) return false;
    // Only a stale socket is cleared away; any other file at the path is left alone.
    if (!isSocketFile(path_) || ::unlink(path_.c_str()) != 0) return false;
    listener_ = bindSocket(path_);
    if (!listener_.valid()) return false;
  }
  if (::listen(listener_.get(), 8) != 0) {
    listener_.reset();
    return false;
  }
  // A socket's fstat names its sockfs inode on Linux, so the file's identity is taken here.
  struct stat info{};
  if (::stat(path_.c_str(), &info) == 0) {
    fileDevice_ = info.st_dev;
    fileInode_ = info.st_ino;
  }
  return true;
}

bool AgentSocketServer::isStopped() {
  std::lock_guard lock(stoppedLock_);
  return stopped_;
}

void AgentSocketServer::countConnection(int delta) {
  // The callback runs under the lock, so counts are reported one at a time and in order.
  std::lock_guard lock(activeLock_);
  activeConnections_ += delta;
  if (connections_) connections_(activeConnections_);
}

void AgentSocketServer::acceptLoop() {
  nameThread(threadName_ + ".accept");
  while (!isStopped()) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Held until the thread is stored, so a short connection cannot erase its descriptor before it
    // was inserted.
    std::lock_guard lock(threadsLock_);
    openConnections_.insert(fd);
    connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void AgentSocketServer::serveConnection(int fd) {
  nameThread(threadName_ + ".connection");
  countConnection(+1);
  std::string buffer;
  std::vector<char> chunk(65536);
  bool open = true;
  while (open && !isStopped()) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk.data(), static_cast<size_t>(n));
    // The limit applies only while no line is complete; a large buffer that holds a line feed goes
    // on to the loop below.
    if (buffer.size() > kMaxEditorLineBytes && buffer.find('\n') == std::string::npos) {
      writeLine(fd, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
                    R"("message":"line exceeds 33554432 bytes without a newline"}})");
      break;
    }
    size_t start = 0;
    for (size_t end; open && (end = buffer.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string_view line(buffer.data() + start, end - start);
      if (line.empty()) continue;
      if (auto reply = handler_(line)) open = writeLine(fd, *reply + "\n");
    }
    // Keeps the unfinished tail for the next read: after {"a":1}, a line feed and {"b", start is 8
    // and {"b" remains.
    buffer.erase(0, start);
  }
  {
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has been closed and given out again.
    std::lock_guard lock(threadsLock_);
    openConnections_.erase(fd);
    ::close(fd);
  }
  countConnection(-1);
}

void AgentSocketServer::stop() {
  {
    // The flag is set before the shutdown, and a second call returns here, so the destructor may
    // call stop again.
    std::lock_guard lock(stoppedLock_);
    if (stopped_) return;
    stopped_ = true;
  }
  struct stat info{};
  // Device and inode must match those taken at the start, so a socket file that another server has
  // since put at the path stays. An inode of 0 means none was recorded, and nothing is removed.
  bool same = fileInode_ != 0 && ::stat(path_.c_str(), &info) == 0 &&
              info.st_dev == fileDevice_ && info.st_ino == fileInode_;
  // shutdown wakes the accept thread; the descriptor itself is closed once that thread is gone.
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
  if (same) ::unlink(path_.c_str());
}

AgentSocketServer::~AgentSocketServer() {
  stop();
  // Once the accept thread is gone, no connection can be added behind the swap below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(threadsLock_);
    for (int fd : openConnections_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock, because each needs it to deregister before it can
    // end; joining under it would deadlock.
    threads.swap(connectionThreads_);
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace mcp
