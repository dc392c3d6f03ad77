#pragma once
// Stand-ins for the editor application: a line server speaking its one-request-one-reply
// protocol (recording every line it gets), a raw peer for misbehaving editors, and a short
// temporary folder for socket paths.
#include "mcp/LocalMCP/AgentSocketServer.hpp"
#include "mcp/LocalMCP/JsonRpc.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mcp::testing {

// A fresh folder under /tmp, short enough for socket paths, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The editor's answer to a tools/call: a tool result naming the tool and its arguments.
std::optional<std::string> editorReply(std::string_view line);

class FakeEditor {
 public:
  using Handler = AgentSocketServer::Handler;
  explicit FakeEditor(const std::string& socketPath, Handler handler = editorReply);
  ~FakeEditor();

  // Every line received, in arrival order.
  std::vector<std::string> lines() const;
  // Waits until at least `count` lines arrived; false after the timeout.
  bool waitForLines(size_t count, std::chrono::milliseconds timeout) const;
  AgentSocketServer& server() { return *server_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> lines_;
  Handler handler_;
  std::unique_ptr<AgentSocketServer> server_;
};

// Listens at a path and gives each accepted connection to `serve`, one at a time.
class RawPeer {
 public:
  RawPeer(const std::string& socketPath, std::function<void(int fd)> serve);
  ~RawPeer();

 private:
  int listener_ = -1;
  std::thread thread_;
};

// Reads what arrives on a connection up to its first line feed.
std::string readRequestLine(int fd);

}  // namespace mcp::testing
