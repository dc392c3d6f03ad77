/*
 * Starts programs with fork and exec, owns the resulting process and its pipe ends, and waits for
 * it with optional limits. spawn() prepares all memory before the fork, and the child reports a
 * failed start through an extra pipe, so a returned Subprocess has reached its exec. The exit
 * status is stored once the process is reaped, and later waits answer from it. runProcess builds
 * on this: it feeds input, collects output in one poll loop, then waits for the exit under the
 * same deadline and cancel test.
 */
#include "Support/Subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <algorithm>

extern char** environ;

namespace support {
namespace {

// How often a wait that may be cancelled reads its cancel test.
constexpr std::chrono::milliseconds kStopPoll(50);

// Resetting to -1 makes a second call harmless; the old number may by then belong to another open
// file.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
    status.coreDumped = WCOREDUMP(raw);
  }
  return status;
}

// Unsetting comes before setting, so a name in both lists ends up set. The old entry is removed
// first, which keeps a name from appearing twice with two values.
std::vector<std::string> buildEnvironment(const SpawnOptions& options) {
  std::vector<std::string> env;
  if (options.environment) {
    env = *options.environment;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto removeName = [&env](const std::string& name) {
    std::erase_if(env, [&](const std::string& entry) {
      // The "=" must follow the name directly: removing "PATH" leaves "PATHS=x" alone.
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
  };
  for (const auto& name : options.unsetEnvironment) removeName(name);
  for (const auto& [name, value] : options.setEnvironment) {
    removeName(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged until exec. The
// closing null is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Has no destructor, so spawn closes the ends itself or hands them to the Subprocess.
struct Pipe {
  int read = -1, write = -1;
  void open() {
    int fds[2];
    // With O_CLOEXEC the original ends vanish at exec; the copies dup2 makes on 0, 1 and 2 do not
    // carry the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  void closeBoth() {
    closeFd(read);
    closeFd(write);
  }
};

// Every descriptor from 3 up, but `keep`, is closed: the child must not hold the parent's
// sockets, listeners or pipes open (a listener held by an orphan keeps its port bound).
void closeInheritedDescriptors(int keep) {
  auto closeRange = [](unsigned first, unsigned last) {
    // When `keep` is 3, the range below it is 3 to 2, which is empty.
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels before 5.9: one by one, up to the descriptor limit.
    rlimit limit{};
    // The cap of 2^20 bounds the loop when the descriptor limit is huge.
    unsigned top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20))
                       : 65536u;
    for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < 3) {
    closeRange(3, ~0u);
    return;
  }
  closeRange(3, static_cast<unsigned>(keep) - 1);
  closeRange(static_cast<unsigned>(keep) + 1, ~0u);
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void childExec(const SpawnOptions& options, const char* path, char** argv, char** envp,
                            const Pipe& in, const Pipe& out, const Pipe& err, int report) {
  if (options.newSession) {
    ::setsid();
  } else if (options.newProcessGroup) {
    ::setpgid(0, 0);
  }
  // Linux sends this signal when the thread that forked ends, not just the whole process, so a
  // child started with this option should be spawned from a thread that outlives it.
  if (options.killWithParent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The signal mask and ignored signals survive exec. Without this reset the program would start
  // with whatever the parent's thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  int nullFd = -1;
  auto devNull = [&nullFd]() {
    if (nullFd < 0) nullFd = ::open("/dev/null", O_RDWR);
    return nullFd;
  };
  // These must run before the descriptors from 3 up are closed, since the pipe ends are normally
  // among them. Standard error is joined to standard output last, once descriptor 1 points at its
  // final place.
  if (options.stdinMode == StreamMode::pipe) ::dup2(in.read, 0);
  if (options.stdinMode == StreamMode::null) ::dup2(devNull(), 0);
  if (options.stdoutMode == StreamMode::pipe) ::dup2(out.write, 1);
  if (options.stdoutMode == StreamMode::null) ::dup2(devNull(), 1);
  if (options.stderrMode == StreamMode::pipe) ::dup2(err.write, 2);
  if (options.stderrMode == StreamMode::null) ::dup2(devNull(), 2);
  if (options.stderrMode == StreamMode::toStdout) ::dup2(1, 2);
  // The report pipe closes itself on exec.
  closeInheritedDescriptors(report);
  if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
    // errno is saved before write can change it. The parent reads this int as the reason; _exit
    // then leaves without running the exit handlers or flushing the buffers copied from the
    // parent.
    int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  }
  ::execve(path, argv, envp);
  int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

void closeOnExec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::optional<std::filesystem::path> findExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and not searched for in PATH.
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path(name);
    if (::access(path.c_str(), X_OK) == 0 && !std::filesystem::is_directory(path)) return path;
    return std::nullopt;
  }
  const char* pathVar = std::getenv("PATH");
  std::string_view dirs = pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry, as in "/bin::/usr/bin", stands for the current directory.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Subprocess Subprocess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw SpawnError("no program given");
  auto path = findExecutable(options.argv[0]);
  if (!path) throw SpawnError(options.argv[0] + ": program not found or not executable");
  // Arguments, environment and path are built before the fork, because after it the child may not
  // allocate: another thread could have held the heap lock at that moment.
  auto args = options.argv;
  auto env = buildEnvironment(options);
  auto argv = pointers(args);
  auto envp = pointers(env);
  std::string pathText = path->string();

  Pipe in, out, err, report;
  try {
    if (options.stdinMode == StreamMode::pipe) in.open();
    if (options.stdoutMode == StreamMode::pipe) out.open();
    if (options.stderrMode == StreamMode::pipe) err.open();
    // Opened for each spawn, whatever the stream modes are, since it carries the child's start
    // error.
    report.open();
  } catch (...) {
    in.closeBoth();
    out.closeBoth();
    err.closeBoth();
    report.closeBoth();
    throw;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    in.closeBoth();
    out.closeBoth();
    err.closeBoth();
    report.closeBoth();
    throw SpawnError(options.argv[0] + ": cannot start: " + std::strerror(error));
  }
  if (pid == 0) {
    childExec(options, pathText.c_str(), argv.data(), envp.data(), in, out, err, report.write);
  }
  // The parent must drop its copies of the child's ends. With the report's write end still open
  // here, the read below would not see end of file after a successful exec, and an open out.write
  // would likewise keep the output from ending.
  closeFd(report.write);
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);

  Subprocess child;
  child.pid_ = pid;
  // setsid and setpgid(0, 0) both make the child the leader of a group numbered by its own pid.
  child.group_ = (options.newSession || options.newProcessGroup) ? pid : 0;
  child.stdin_ = in.write;
  child.stdout_ = out.read;
  child.stderr_ = err.read;

  int childError = 0;
  ssize_t n;
  // Blocks until the child has run exec or failed, so its new group exists by the time spawn
  // returns and signalGroup can be used at once.
  do {
    n = ::read(report.read, &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  closeFd(report.read);
  // A whole int means the start failed; a successful exec closes the pipe and read returns 0. The
  // failed child is waited for so that it does not stay a zombie.
  if (n == static_cast<ssize_t>(sizeof childError)) {
    child.wait();
    throw SpawnError(options.argv[0] + ": cannot start: " + std::strerror(childError));
  }
  return child;
}

// Depends on the member initialisers, because the assignment tests this object's own state before
// taking over the other's.
Subprocess::Subprocess(Subprocess&& other) noexcept { *this = std::move(other); }

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // The process held until now is killed and reaped before its pid is overwritten. The source is
    // left with -1 in its pid and descriptors, so its destructor does not act on the moved child.
    if (valid() && !reaped()) kill();
    closeAll();
    pid_ = std::exchange(other.pid_, -1);
    group_ = std::exchange(other.group_, 0);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// A child still running is killed, not left behind, and the destructor blocks until it is reaped.
Subprocess::~Subprocess() {
  if (valid() && !reaped()) kill();
  closeAll();
}

void Subprocess::closeAll() {
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
}

void Subprocess::closeStdin() { closeFd(stdin_); }
void Subprocess::closeStdout() { closeFd(stdout_); }
void Subprocess::closeStderr() { closeFd(stderr_); }
// Hands the descriptor over: the caller must close it, as this object no longer will.
int Subprocess::releaseStdout() { return std::exchange(stdout_, -1); }

std::optional<ExitStatus> Subprocess::tryWait() {
  if (status_ || !valid()) return status_;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  // waitpid returns 0 while the child runs, which leaves the status empty.
  if (r == pid_) status_ = decode(raw);
  return status_;
}

ExitStatus Subprocess::wait() {
  if (status_ || !valid()) return status_.value_or(ExitStatus{});
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  // If waitpid fails, a default status is stored, so later calls return at once.
  status_ = r == pid_ ? decode(raw) : ExitStatus{};
  return *status_;
}

// Checks with pauses of 1, 2, 4 up to 50 ms, so a short run is noticed quickly. On timeout the
// child is left running, and a timeout of zero still checks once.
std::optional<ExitStatus> Subprocess::waitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto status = tryWait()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void Subprocess::signal(int sig) {
  // tryWait comes first because the system may give the pid of a reaped child to another process.
  if (valid() && !tryWait()) ::kill(pid_, sig);
}

void Subprocess::signalGroup(int sig) {
  // Tests reaped() and does not call tryWait, which could reap the leader and give up its hold on
  // the group id.
  if (!valid() || reaped()) return;
  // The group may outlive its leader (grandchildren): a zombie leader still holds the group id.
  if (group_ > 1) {
    ::kill(-group_, sig);
  } else {
    ::kill(pid_, sig);
  }
}

// Reaches the whole group if the child has its own, then reaps the child, so its status is stored
// on return.
void Subprocess::kill() {
  signalGroup(SIGKILL);
  wait();
}

// Returns nullopt when the child was killed here; wait() then gives the stored status. An exit is
// checked before the limits, so a child that has already ended keeps its own status even after the
// deadline.
std::optional<ExitStatus> Subprocess::waitOrKill(const std::function<bool()>& stop,
                                                 std::optional<std::chrono::milliseconds> timeout) {
  if (!stop && !timeout) return wait();
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto status = tryWait()) return status;
    const auto now = Clock::now();
    if ((stop && stop()) || now >= deadline) {
      kill();
      return std::nullopt;
    }
    // The pause is cut to the time left, so the deadline is not overslept; without a timeout the
    // deadline is the largest time point and the pause decides.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kStopPoll);
  }
}

bool waitReady(int fd, short events, const std::function<bool()>& stop) {
  while (true) {
    if (stop && stop()) return false;
    pollfd p{fd, events, 0};
    // With a stop test poll wakes every 50 ms to read it; without one it waits until the
    // descriptor is ready.
    const int ready = ::poll(&p, 1, stop ? static_cast<int>(kStopPoll.count()) : -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read or write that follows says why
  }
}

RunResult runProcess(SpawnOptions options, std::string_view input,
                     std::optional<std::chrono::milliseconds> timeout, const std::function<bool()>& cancelled) {
  options.stdinMode = StreamMode::pipe;
  options.stdoutMode = StreamMode::pipe;
  if (options.stderrMode != StreamMode::null && options.stderrMode != StreamMode::toStdout) {
    options.stderrMode = StreamMode::pipe;
  }
  // With a limit set the child needs a group of its own, so that the kill also reaches processes
  // it started. A new session already brings one.
  if (timeout || cancelled) options.newProcessGroup = options.newProcessGroup || !options.newSession;
  auto child = Subprocess::spawn(options);
  RunResult result;
  size_t written = 0;
  // Closing at once lets a child that reads its input see the end instead of waiting.
  if (input.empty()) child.closeStdin();
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  // Records why the run stops. Cancellation is tested first and wins when both apply.
  const auto givingUp = [&] {
    if (cancelled && cancelled()) result.cancelled = true;
    else if (Clock::now() >= deadline) result.timedOut = true;
    return result.cancelled || result.timedOut;
  };
  char buffer[65536];
  // Both outputs are read in the same loop, so a child that fills one pipe is not held up while
  // the other is awaited. The loop ends when all three streams are closed or a limit is reached.
  while ((child.stdoutFd() >= 0 || child.stderrFd() >= 0 || child.stdinFd() >= 0) && !givingUp()) {
    std::vector<pollfd> fds;
    if (child.stdinFd() >= 0) fds.push_back({child.stdinFd(), POLLOUT, 0});
    if (child.stdoutFd() >= 0) fds.push_back({child.stdoutFd(), POLLIN, 0});
    if (child.stderrFd() >= 0) fds.push_back({child.stderrFd(), POLLIN, 0});
    int waitMs = cancelled ? static_cast<int>(kStopPoll.count()) : -1;
    if (timeout) {
      // The cast drops fractions, so 1 ms is added: with 0.4 ms left poll waits 1 ms and does not
      // spin on 0. The floor of 0 matters after the deadline, as a negative wait would mean no
      // limit.
      const auto left = std::max<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1, 0);
      waitMs = waitMs < 0 ? static_cast<int>(left) : std::min(waitMs, static_cast<int>(left));
    }
    int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready <= 0) continue;
    for (auto& p : fds) {
      // A hang-up also sets revents, without POLLIN; the read below then returns 0 and the stream
      // is closed.
      if (!p.revents) continue;
      if (p.fd == child.stdinFd()) {
        ssize_t n = ::write(p.fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // A failed write ends the input but not the run: a child that stopped reading may still
        // produce output.
        if (n < 0 || written == input.size()) child.closeStdin();
        continue;
      }
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == child.stdoutFd() ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        if (p.fd == child.stdoutFd()) child.closeStdout(); else child.closeStderr();
      }
    }
  }
  if (result.cancelled || result.timedOut) {
    child.kill();
    // kill() has already reaped the child, so this returns the stored status. The output collected
    // so far is kept.
    result.status = child.wait();
    return result;
  }
  // The outputs closed; a child that lives on past them is still held to the same limits.
  std::optional<std::chrono::milliseconds> left;
  if (timeout) left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (auto status = child.waitOrKill(cancelled, left)) {
    result.status = *status;
  } else {
    // An empty result says that the child was killed but not why, so the limits are asked once
    // more; whatever is not a cancellation counts as a timeout.
    givingUp();
    if (!result.cancelled) result.timedOut = true;
    result.status = child.wait();
  }
  return result;
}

}  // namespace support
