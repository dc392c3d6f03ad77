#pragma once
// The editor's end of the socket protocol: accepts connections at a path and answers each
// request line with the handler's reply line. The bridge never runs one; fakes of the editor do.
#include "mcp/LocalMCP/UniqueFd.hpp"

#include <sys/types.h>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace mcp {

inline constexpr size_t kMaxEditorLineBytes = 33'554'432;

class AgentSocketServer {
 public:
  // Nothing is a notification's answer: no reply line is written.
  using Handler = std::function<std::optional<std::string>(std::string_view line)>;
  using ConnectionCount = std::function<void(long)>;

  // Listens and serves, or gives nothing when the socket cannot be taken (a live server
  // answers a ping there, or binding fails).
  static std::unique_ptr<AgentSocketServer> start(std::string path, std::string threadName,
                                                  Handler handler,
                                                  ConnectionCount connections = {});
  AgentSocketServer(const AgentSocketServer&) = delete;
  AgentSocketServer& operator=(const AgentSocketServer&) = delete;
  // Stops, wakes connection threads blocked in a read, and joins every thread.
  ~AgentSocketServer();

  // Ends listening and removes the socket file if it is still this server's.
  void stop();
  const std::string& path() const { return path_; }

 private:
  AgentSocketServer(std::string path, std::string threadName, Handler handler,
                    ConnectionCount connections);
  bool bindAndListen();
  void acceptLoop();
  void serveConnection(int fd);
  bool isStopped();
  void countConnection(int delta);

  std::string path_;
  std::string threadName_;
  Handler handler_;
  ConnectionCount connections_;
  UniqueFd listener_;
  dev_t fileDevice_ = 0;
  ino_t fileInode_ = 0;

  std::mutex stoppedLock_;
  bool stopped_ = false;
  std::mutex activeLock_;
  long activeConnections_ = 0;

  std::thread acceptThread_;
  std::mutex threadsLock_;
  std::list<std::thread> connectionThreads_;
  std::set<int> openConnections_;
};

}  // namespace mcp
