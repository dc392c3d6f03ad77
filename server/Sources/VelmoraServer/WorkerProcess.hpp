#pragma once
// The job server's handle on its one worker child (`velmora worker`). Started through setsid and
// a shell line that reports the child's process group, with standard output and error on one
// pipe. Every callback runs on the executor given at start; job lines are written without ever
// blocking it.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ServerCore/JSONValue.hpp"
#include "Support/Subprocess.hpp"

namespace server {

class WorkerProcess : public std::enable_shared_from_this<WorkerProcess> {
 public:
  using Executor = boost::asio::any_io_executor;

  // Throws support::SpawnError when the program is missing, not executable or cannot start.
  static std::shared_ptr<WorkerProcess> start(Executor executor, const std::string& velmora,
                                              const std::vector<std::string>& args,
                                              bool watchParent);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // The child's environment: the server's, less the server's token, with
  // VELMORA_WORKER_PARENT_WATCH set to the server's pid when the worker is to watch it.
  static std::vector<std::string> environment(const std::vector<std::string>& base,
                                              bool watchParent, pid_t serverPid);
  // The argument vector that starts the worker (through setsid when `setsid` is given).
  static std::vector<std::string> commandLine(const std::string& velmora,
                                              const std::vector<std::string>& args,
                                              const std::string& setsid);
  static constexpr const char* kShellLine = "echo \"velmora-server pgid $$\"; exec \"$@\"";
  static constexpr const char* kPgidPrefix = "velmora-server pgid ";

  pid_t pid() const { return child_.pid(); }
  std::optional<pid_t> pgid() const;

  // Reads output lines in order; the next read waits until `onLine` returns, so a slow
  // consumer holds the pipe instead of growing a buffer. `onEnd` follows end of file.
  void readLines(std::function<void(std::string)> onLine, std::function<void()> onEnd);
  // Stops reading (the 3-second limit after the exit); `onEnd` still runs once.
  void cancelReading();
  // `onExit` receives the termination status once: the exit code, or the signal number.
  void waitExit(std::function<void(int)> onExit);

  // One compact JSON line, queued and written asynchronously; a failed write is dropped.
  void send(const JSONValue& message);
  // Ends the worker's input: it finishes its queued jobs and exits.
  void closeInput();
  // Kills the child and everything it started.
  void killTree();
  // Reaps the child without blocking; a reaped child is never signalled again.
  std::optional<int> reap();
  bool reaped() const { return child_.reaped(); }

  static std::optional<pid_t> childOf(pid_t pid);
  static std::vector<pid_t> childrenOf(pid_t pid);
  static void killDescendants(pid_t pid);
  // True for a zombie or a process that does not exist.
  static bool dead(pid_t pid);
  // The group a report line names, when it is one we may signal: greater than 1, the child's
  // real group, and not the server's own.
  static std::optional<pid_t> acceptedGroup(const std::string& line, pid_t child);

 private:
  struct Io;
  WorkerProcess(Executor executor, support::Subprocess child);
  void deliver(std::vector<std::string> lines, const std::function<void(std::string)>& onLine);
  void pollExit(std::function<void(int)> onExit);
  void startWrite();
  static int statusCode(const support::ExitStatus& status);

  Executor executor_;
  support::Subprocess child_;
  std::unique_ptr<Io> io_;
  mutable std::mutex lock_;  // guards pgid_
  std::optional<pid_t> pgid_;
  bool firstLine_ = true;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool readingCancelled_ = false;
  bool inputBroken_ = false;
};

}  // namespace server
