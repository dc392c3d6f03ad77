#pragma once
// Child processes with pipes, their own process group or session, and RAII ownership: a
// Subprocess that is destroyed while its child runs kills the child's group and reaps it. A child
// holds standard input, output and error only: every other descriptor of the parent is closed
// before its program runs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The program could not be started (not found, not executable, fork failed).
struct SpawnError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class StreamMode { inherit, null, pipe, toStdout /* standard error only */ };

struct SpawnOptions {
  // argv[0] is looked up on PATH when it holds no '/'.
  std::vector<std::string> argv;
  // Removed from, then added to, the inherited environment.
  std::vector<std::string> unsetEnvironment{};
  std::map<std::string, std::string> setEnvironment{};
  // Replaces the inherited environment entirely when set ("NAME=value" entries).
  std::optional<std::vector<std::string>> environment{};
  std::filesystem::path workingDirectory{};
  StreamMode stdinMode = StreamMode::inherit;
  StreamMode stdoutMode = StreamMode::inherit;
  StreamMode stderrMode = StreamMode::inherit;
  bool newProcessGroup = false;  // setpgid(0, 0)
  bool newSession = false;       // setsid()
  bool killWithParent = false;   // SIGKILL when the spawning thread's process dies
};

struct ExitStatus {
  int code = -1;    // exit code when the child exited
  int signal = 0;   // signal number when it was killed by one
  bool coreDumped = false;
  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  std::string describe() const;  // "exit status 3" / "signal 9"
};

class Subprocess {
 public:
  static Subprocess spawn(const SpawnOptions& options);

  Subprocess() = default;
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  // The child's own process group when it was started with one, else 0.
  pid_t processGroup() const { return group_; }
  bool valid() const { return pid_ > 0; }
  bool reaped() const { return status_.has_value(); }

  int stdinFd() const { return stdin_; }
  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }
  void closeStdin();
  void closeStdout();
  void closeStderr();
  // Gives up ownership of a pipe end (the caller closes it).
  int releaseStdout();

  std::optional<ExitStatus> tryWait();
  ExitStatus wait();
  // Waits up to `timeout`; nullopt when the child still runs.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
  // Waits until the child exits, unless `stop` (read at least every 50 ms) asks to give up first
  // or `timeout` passes: then the child's group is killed and reaped, and the result is nullopt.
  std::optional<ExitStatus> waitOrKill(const std::function<bool()>& stop,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Signals are never sent once the child has been reaped: its pid may belong to another.
  void signal(int sig);
  // The whole group when the child leads its own, else the child alone.
  void signalGroup(int sig);
  // SIGKILL to the group and reap.
  void kill();

 private:
  void closeAll();
  pid_t pid_ = -1;
  pid_t group_ = 0;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::optional<ExitStatus> status_;
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timedOut = false;
  bool cancelled = false;
};

// Runs to completion, feeding `input` and capturing both outputs (piped modes are forced). With
// a `timeout` (for work whose length is bounded, a probe) or a `cancelled` test (read at least
// every 50 ms) the child gets a process group of its own; past the time-out, or once `cancelled`
// answers true, that group is killed and reaped, and `timedOut` or `cancelled` is set.
RunResult runProcess(SpawnOptions options, std::string_view input = {},
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                     const std::function<bool()>& cancelled = {});

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), reading `stop` at least every 50 ms;
// false when `stop` asked to give up first. A pipe whose other end is gone counts as ready.
bool waitReady(int fd, short events, const std::function<bool()>& stop);

// Marks a descriptor the caller opened close-on-exec (sockets a library opened without it).
void closeOnExec(int fd);

// The executable's path found on PATH (or the path itself when it holds '/').
std::optional<std::filesystem::path> findExecutable(std::string_view name);

}  // namespace support
