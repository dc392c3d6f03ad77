/*
 * Runs one worker as a child process and talks to it in lines over pipes. start() spawns it,
 * readLines() passes its output on, send() queues JSON messages for its input, and waitExit()
 * reports its end. The first output line may name the worker's process group, which killTree()
 * uses to end the worker with all its children. Pending reads, writes and exit waits hold a
 * shared_ptr to the object, so it outlives them. The pid stays reserved until reap() collects the
 * status, and signals to it must come before that.
 */
#include "VelmoraServer/WorkerProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Support/NumberText.hpp"
#include "VelmoraServer/LineSplitter.hpp"
#include "VelmoraServer/ProcessMemory.hpp"

extern char** environ;

namespace server {
namespace asio = boost::asio;

// The pidfd starts out closed and is opened by waitExit(); exitTimer serves the polling. `pending`
// holds complete lines from the splitter until deliver() takes them.
struct WorkerProcess::Io {
  Io(Executor executor, int out, int in)
      : output(executor, out), input(executor, in), exitTimer(executor), pidfd(executor) {}
  asio::posix::stream_descriptor output;
  asio::posix::stream_descriptor input;
  asio::steady_timer exitTimer;
  asio::posix::stream_descriptor pidfd;
  std::array<char, 65536> buffer{};
  std::vector<std::string> pending;
  std::unique_ptr<LineSplitter> splitter;
  bool ended = false;
};

namespace {

std::optional<pid_t> parentOf(pid_t pid) {
  auto stat = ProcessMemory::readText("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // Index 0 is the process state, as dead() reads it, and index 1 the parent's pid.
  auto fields = ProcessMemory::statFields(*stat);
  if (fields.size() < 2) return std::nullopt;
  auto parent = support::parseInt(fields[1]);
  if (!parent) return std::nullopt;
  return static_cast<pid_t>(*parent);
}

std::vector<pid_t> processIds() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto id = support::parseInt(entry.path().filename().string());
    // Entries such as "self" or "meminfo" are not numbers and drop out here. The upper bound keeps
    // the cast to pid_t from changing the value.
    if (id && *id > 0 && *id <= INT32_MAX) ids.push_back(static_cast<pid_t>(*id));
  }
  return ids;
}

// A group we may signal: never every process (-1) and never the server's own group.
bool signallableGroup(pid_t group) { return group > 1 && group != ::getpgrp(); }

void ignoreBrokenPipes() {
  // A worker that closed its input must not end the server through SIGPIPE.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::vector<std::string> WorkerProcess::environment(const std::vector<std::string>& base,
                                                    bool watchParent, pid_t serverPid) {
  std::vector<std::string> env;
  for (const auto& entry : base) {
    // The worker never needs the server's token: keep it out of its environment.
    if (entry.rfind("VELMORA_SERVER_TOKEN=", 0) == 0) continue;
    // An inherited entry is dropped before ours is added, since with a name listed twice it would
    // be unclear which one the worker reads.
    if (watchParent && entry.rfind("VELMORA_WORKER_PARENT_WATCH=", 0) == 0) continue;
    env.push_back(entry);
  }
  if (watchParent) env.push_back("VELMORA_WORKER_PARENT_WATCH=" + std::to_string(serverPid));
  return env;
}

std::vector<std::string> WorkerProcess::commandLine(const std::string& velmora,
                                                    const std::vector<std::string>& args,
                                                    const std::string& setsid) {
  std::vector<std::string> argv;
  // After "-c" and its script the shell takes the next word as $0, so "sh" fills that place and
  // the program becomes $1. Without setsid the worker is started directly.
  if (!setsid.empty()) argv = {setsid, "-w", "/bin/sh", "-c", kShellLine, "sh"};
  argv.push_back(velmora);
  argv.push_back("worker");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::shared_ptr<WorkerProcess> WorkerProcess::start(Executor executor, const std::string& velmora,
                                                    const std::vector<std::string>& args,
                                                    bool watchParent) {
  ignoreBrokenPipes();
  // Checked here: behind the shell wrapper a missing program would look like an exit of 127.
  if (!support::findExecutable(velmora)) {
    throw support::SpawnError(velmora + ": program not found or not executable");
  }
  const std::string setsid = ::access("/usr/bin/setsid", X_OK) == 0 ? "/usr/bin/setsid" : "";
  std::vector<std::string> base;
  // `environ` itself can be null, for instance after clearenv().
  for (char** e = environ; e && *e; ++e) base.emplace_back(*e);

  support::SpawnOptions options;
  options.argv = commandLine(velmora, args, setsid);
  options.environment = environment(base, watchParent, ::getpid());
  options.stdinMode = support::StreamMode::pipe;
  options.stdoutMode = support::StreamMode::pipe;
  // Error output shares the stdout pipe, so it reaches onLine as ordinary lines.
  options.stderrMode = support::StreamMode::toStdout;
  // No process group of our own: setsid then needs no fork, so the pid we hold is the worker's.
  auto child = support::Subprocess::spawn(options);
  return std::shared_ptr<WorkerProcess>(new WorkerProcess(executor, std::move(child)));
}

WorkerProcess::WorkerProcess(Executor executor, support::Subprocess child)
    : executor_(executor), child_(std::move(child)) {
  int out = child_.releaseStdout();
  // Io gets its own duplicate and the child object's copy is closed, which leaves one write end in
  // this process. closeInput() can therefore give the worker an end of file.
  int in = ::fcntl(child_.stdinFd(), F_DUPFD_CLOEXEC, 0);
  child_.closeStdin();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  io_ = std::make_unique<Io>(executor, out, in);
  io_->splitter = std::make_unique<LineSplitter>(
      [this](std::string line) { io_->pending.push_back(std::move(line)); });
}

WorkerProcess::~WorkerProcess() {
  if (!child_.reaped()) killTree();
}

std::optional<pid_t> WorkerProcess::pgid() const {
  std::lock_guard guard(lock_);
  return pgid_;
}

// Believes the line only when the kernel agrees that `child` is in that group, because the number
// is later used for a SIGKILL to the whole group.
std::optional<pid_t> WorkerProcess::acceptedGroup(const std::string& line, pid_t child) {
  std::string_view prefix(kPgidPrefix);
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  auto number = support::parseInt(std::string_view(line).substr(prefix.size()));
  // Checked before the cast, which would otherwise turn 4294968296 into group 1000.
  if (!number || *number < INT32_MIN || *number > INT32_MAX) return std::nullopt;
  auto group = static_cast<pid_t>(*number);
  if (!signallableGroup(group) || ::getpgid(child) != group) return std::nullopt;
  return group;
}

void WorkerProcess::deliver(std::vector<std::string> lines,
                            const std::function<void(std::string)>& onLine) {
  for (auto& line : lines) {
    // onLine may call cancelReading(), so the flag is read again before each line and the rest of
    // the batch is dropped.
    if (readingCancelled_) return;
    // Only the wrapper's own first line may name the group; the worker's output never can.
    if (std::exchange(firstLine_, false)) {
      // An accepted group line is consumed here. A first line that names no acceptable group is
      // ordinary output and goes on to onLine.
      if (auto group = acceptedGroup(line, pid())) {
        std::lock_guard guard(lock_);
        pgid_ = group;
        continue;
      }
    }
    onLine(std::move(line));
  }
}

void WorkerProcess::readLines(std::function<void(std::string)> onLine,
                              std::function<void()> onEnd) {
  auto self = shared_from_this();
  // The next read starts only after this one's lines are delivered, which keeps them in order and
  // lets one buffer serve all reads.
  io_->output.async_read_some(
      asio::buffer(io_->buffer),
      [this, self, onLine = std::move(onLine), onEnd = std::move(onEnd)](
          const boost::system::error_code& error, size_t n) mutable {
        // End of file arrives as an error too. An unfinished last line is flushed and delivered,
        // but after a cancel deliver() drops everything and only onEnd runs.
        if (error || readingCancelled_) {
          io_->splitter->finish();
          deliver(std::exchange(io_->pending, {}), onLine);
          onEnd();
          return;
        }
        io_->splitter->append(std::string_view(io_->buffer.data(), n));
        deliver(std::exchange(io_->pending, {}), onLine);
        // A cancel from inside onLine finds no read to abort, so the end has to be reported here.
        if (readingCancelled_) {
          onEnd();
          return;
        }
        readLines(std::move(onLine), std::move(onEnd));
      });
}

void WorkerProcess::cancelReading() {
  // The flag is needed beside cancel(): a read that has already completed, with its handler still
  // queued, is no longer aborted.
  readingCancelled_ = true;
  boost::system::error_code ignored;
  io_->output.cancel(ignored);
}

// An exit code of 9 and a death by SIGKILL both give 9.
int WorkerProcess::statusCode(const support::ExitStatus& status) {
  return status.signal != 0 ? status.signal : status.code;
}

std::optional<int> WorkerProcess::reap() {
  if (auto status = child_.tryWait()) return statusCode(*status);
  return std::nullopt;
}

void WorkerProcess::waitExit(std::function<void(int)> onExit) {
  auto self = shared_from_this();
  if (auto status = reap()) {
    // Posted, so onExit is not called from inside waitExit() here.
    asio::post(executor_, [onExit, code = *status] { onExit(code); });
    return;
  }
  if (!io_->pidfd.is_open()) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid(), 0));
    // A kernel without pidfd_open returns -1, which leaves the descriptor closed and leads to
    // polling.
    if (fd >= 0) io_->pidfd.assign(fd);
  }
  if (io_->pidfd.is_open()) {
    // A pidfd becomes readable when the process ends, but the status must still be collected,
    // which pollExit() does.
    io_->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                          [this, self, onExit](const boost::system::error_code& error) {
                            if (error == asio::error::operation_aborted) return;
                            pollExit(onExit);
                          });
    return;
  }
  pollExit(onExit);
}

// Without a pidfd (or after it fired) the status is polled: reaping only ever happens here or
// in reap(), on the executor, so no signal can follow it.
void WorkerProcess::pollExit(std::function<void(int)> onExit) {
  if (auto status = reap()) {
    onExit(*status);
    return;
  }
  auto self = shared_from_this();
  io_->exitTimer.expires_after(std::chrono::milliseconds(20));
  io_->exitTimer.async_wait([this, self, onExit](const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    pollExit(onExit);
  });
}

void WorkerProcess::send(const JSONValue& message) {
  std::string line;
  try {
    line = message.dump() + "\n";
  } catch (const JSONError&) {
    // A message that cannot be written as JSON is dropped without telling the caller.
    return;
  }
  if (inputBroken_) return;
  outbox_.push_back(std::move(line));
  // One write runs at a time; a message queued meanwhile is picked up when that write completes,
  // so lines never mix.
  if (!writing_) startWrite();
}

void WorkerProcess::startWrite() {
  if (outbox_.empty() || inputBroken_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  // The buffer points into the front string, which therefore stays in the outbox until the write
  // has finished.
  asio::async_write(io_->input, asio::buffer(outbox_.front()),
                    [this, self](const boost::system::error_code& error, size_t) {
                      if (error) {
                        // The worker closed its input or exited: nothing more can reach it.
                        inputBroken_ = true;
                        outbox_.clear();
                        writing_ = false;
                        return;
                      }
                      outbox_.pop_front();
                      startWrite();
                    });
}

void WorkerProcess::closeInput() {
  boost::system::error_code ignored;
  io_->input.close(ignored);
  inputBroken_ = true;
  outbox_.clear();
}

// Picks the widest target it can name: the confirmed group, else the group led by a child of the
// process, else each descendant by pid. The process itself is killed last in every case.
void WorkerProcess::killTree() {
  // Once reaped, the pid may already belong to an unrelated process.
  if (child_.reaped()) return;
  pid_t pid = this->pid();
  auto group = pgid();
  if (group) {
    ::kill(-*group, SIGKILL);
  } else if (auto child = childOf(pid); child && signallableGroup(*child)) {
    ::kill(-*child, SIGKILL);
  } else {
    killDescendants(pid);
  }
  child_.signal(SIGKILL);
}

std::optional<pid_t> WorkerProcess::childOf(pid_t pid) {
  for (pid_t id : processIds()) {
    // A process that vanished since the listing has no parent to read and never matches.
    if (parentOf(id) == pid) return id;
  }
  return std::nullopt;
}

std::vector<pid_t> WorkerProcess::childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (pid_t id : processIds()) {
    if (parentOf(id) == pid) children.push_back(id);
  }
  return children;
}

// Stops each process before listing its children, so it cannot fork new ones unseen, and kills
// only after the walk is done. `pid` itself is merely stopped; killTree() kills it afterwards.
void WorkerProcess::killDescendants(pid_t pid) {
  // To kill(), 0 means the caller's own group and -1 every process it may signal.
  if (pid <= 1) return;
  ::kill(pid, SIGSTOP);
  std::vector<pid_t> work{pid}, found;
  while (!work.empty()) {
    pid_t p = work.back();
    work.pop_back();
    for (pid_t c : childrenOf(p)) {
      if (c == pid || std::find(found.begin(), found.end(), c) != found.end()) continue;
      ::kill(c, SIGSTOP);
      found.push_back(c);
      work.push_back(c);
    }
  }
  for (pid_t c : found) ::kill(c, SIGKILL);
}

// A zombie counts as dead although its pid still exists. Without a readable stat file only ESRCH
// proves death; EPERM means that the process is there.
bool WorkerProcess::dead(pid_t pid) {
  if (auto stat = ProcessMemory::readText("/proc/" + std::to_string(pid) + "/stat")) {
    auto fields = ProcessMemory::statFields(*stat);
    return !fields.empty() && fields[0] == "Z";
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace server
