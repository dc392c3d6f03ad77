/*
 * Runs WorkerProcess against small shell scripts and real child processes, and checks its static
 * helpers directly. In the tests with a script, start launches it, readLines and waitExit register
 * callbacks, and the test then runs the io_context by hand until the output has ended and the exit
 * status is known. Both are awaited because they are reported separately. The remaining tests
 * cover the command line, the environment, the check of a reported process group and the killing
 * of process trees.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "VelmoraServer/WorkerProcess.hpp"

using server::JSONValue;
using server::WorkerProcess;
namespace fs = std::filesystem;

namespace {

// A stand-in for `velmora worker`: a shell script written into a fresh folder.
std::string fakeWorker(const std::string& name, const std::string& body) {
  // The folder is reused by later runs, so each test needs a name of its own or it would overwrite
  // another's script.
  auto dir = fs::path(testing::TempDir()) / ("fake-worker-" + name);
  fs::create_directories(dir);
  auto path = dir / "velmora";
  // The temporary stream closes at the end of this statement. Linux refuses to execute a file that
  // is still open for writing, so a named stream would have to be closed before the start.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// What one run produced. An empty status means that no exit was reported, which is not the same as
// exit status 0.
struct WorkerRun {
  std::vector<std::string> lines;
  std::optional<int> status;
  bool ended = false;
};

// Messages are sent, and afterStart is called, before the io_context runs for the first time. A
// test whose line callback needs the worker itself writes this sequence out instead.
WorkerRun runWorker(const std::string& program, const std::vector<JSONValue>& messages = {},
              std::function<void(WorkerProcess&)> afterStart = nullptr) {
  boost::asio::io_context io;
  auto worker = WorkerProcess::start(io.get_executor(), program, {"--floor-gb", "8"}, false);
  WorkerRun run;
  worker->readLines([&run](std::string line) { run.lines.push_back(std::move(line)); },
                    [&run] { run.ended = true; });
  worker->waitExit([&run](int status) { run.status = status; });
  for (const auto& message : messages) worker->send(message);
  if (afterStart) afterStart(*worker);
  while (!(run.ended && run.status)) {
    // Zero means that nothing happened for ten seconds or that no work is left. The incomplete run
    // is then returned and the test's checks fail, instead of hanging. The limit applies to each
    // wait, not to the whole run.
    if (io.run_one_for(std::chrono::seconds(10)) == 0) break;
  }
  return run;
}

// A zombie counts as not alive, so a killed process need not be reaped before this turns false.
bool alive(pid_t pid) { return !WorkerProcess::dead(pid); }

}  // namespace

TEST(WorkerProcess, CommandLineGoesThroughSetsidAndTheReportingShell) {
  EXPECT_EQ(std::string(WorkerProcess::kShellLine).size(), 40u);
  // After "sh -c" and its script, the next word becomes $0 and the rest the script's arguments,
  // hence the extra "sh" before the program. The -w makes setsid wait for the program and pass on
  // its exit status.
  EXPECT_EQ(WorkerProcess::commandLine("/bin/velmora", {"--floor-gb", "8"}, "/usr/bin/setsid"),
            (std::vector<std::string>{"/usr/bin/setsid", "-w", "/bin/sh", "-c",
                                      WorkerProcess::kShellLine, "sh", "/bin/velmora", "worker",
                                      "--floor-gb", "8"}));
  // An empty setsid path means a direct start, without the shell and so without its group report.
  EXPECT_EQ(WorkerProcess::commandLine("/bin/velmora", {}, ""),
            (std::vector<std::string>{"/bin/velmora", "worker"}));
}

TEST(WorkerProcess, EnvironmentDropsTheTokenAndSetsTheWatch) {
  std::vector<std::string> base{"PATH=/bin", "VELMORA_SERVER_TOKEN=secret",
                                "VELMORA_WORKER_PARENT_WATCH=1"};
  // The token never reaches the worker, watched or not.
  EXPECT_EQ(WorkerProcess::environment(base, true, 77),
            (std::vector<std::string>{"PATH=/bin", "VELMORA_WORKER_PARENT_WATCH=77"}));
  // With the watch off, the given parent id 77 is unused and an inherited watch variable stays as
  // it was.
  EXPECT_EQ(WorkerProcess::environment(base, false, 77),
            (std::vector<std::string>{"PATH=/bin", "VELMORA_WORKER_PARENT_WATCH=1"}));
}

TEST(WorkerProcess, JobLinesInAndBothOutputStreamsOutAsLines) {
  auto program = fakeWorker("echo", "echo \"args $*\"\necho oops >&2\nread line\necho \"got $line\"\nexit 3\n");
  auto run = runWorker(program, {JSONValue::object({{"type", "job"}, {"id", "a"}})});
  // "oops" comes from stderr and is expected in its place between the stdout lines. The job
  // arrives with its keys sorted, "id" before "type", although it was built the other way round.
  EXPECT_EQ(run.lines, (std::vector<std::string>{"args worker --floor-gb 8", "oops",
                                                 "got {\"id\":\"a\",\"type\":\"job\"}"}));
  EXPECT_EQ(run.status, 3);
}

TEST(WorkerProcess, GroupReportIsTakenFromTheFirstLineOnly) {
  // The worker waits for its input to close, so that it cannot be reaped before the wrapper's
  // line is read (a reaped child has no group to check the report against).
  auto program = fakeWorker("pgid", "echo \"velmora-server pgid 1\"\necho \"velmora-server pgid $$\"\nread line\n");
  std::optional<pid_t> group;
  pid_t pid = 0;
  boost::asio::io_context io;
  auto worker = WorkerProcess::start(io.get_executor(), program, {}, false);
  pid = worker->pid();
  WorkerRun run;
  worker->readLines(
      [&](std::string line) {
        run.lines.push_back(line);
        // Read again at each line, so the final value is the one held after both imitation reports
        // have arrived.
        group = worker->pgid();
        // Closing the input ends the script's "read line" and lets it exit. Done any earlier, the
        // worker could be gone before its second line was handled.
        if (run.lines.size() == 2) worker->closeInput();
      },
      [&] { run.ended = true; });
  worker->waitExit([&](int status) { run.status = status; });
  while (!(run.ended && run.status) && io.run_one_for(std::chrono::seconds(10))) {
  }
  EXPECT_EQ(group, pid);
  // The worker's own output cannot move the group, even with the right prefix.
  EXPECT_EQ(run.lines, (std::vector<std::string>{"velmora-server pgid 1",
                                                 "velmora-server pgid " + std::to_string(pid)}));
}

TEST(WorkerProcess, AcceptedGroupRefusesDangerousValues) {
  // Signalling a group means calling kill with the negated number, and kill(-1) reaches every
  // process the caller may signal. A group of 1 must therefore never be accepted.
  EXPECT_FALSE(WorkerProcess::acceptedGroup("velmora-server pgid 1", getpid()));
  EXPECT_FALSE(WorkerProcess::acceptedGroup("velmora-server pgid -1", getpid()));
  EXPECT_FALSE(WorkerProcess::acceptedGroup("velmora-server pgid ", getpid()));
  EXPECT_FALSE(WorkerProcess::acceptedGroup("velmora-server pgid x1", getpid()));
  // Our own group is never a worker's.
  EXPECT_FALSE(WorkerProcess::acceptedGroup("velmora-server pgid " + std::to_string(getpgrp()),
                                            getpid()));
}

TEST(WorkerProcess, KillTreeTakesTheGrandchildren) {
  auto marker = fs::path(testing::TempDir()) / "grandchild.pid";
  // A file left by an earlier run would supply the pid of some unrelated process.
  fs::remove(marker);
  // The grandchild's pid is written before "ready" is printed, so the file is complete when that
  // line triggers the kill. The final "wait" keeps the script alive until then.
  auto program = fakeWorker("tree", "sleep 60 &\necho $! > " + marker.string() + "\necho ready\nwait\n");
  boost::asio::io_context io;
  auto worker = WorkerProcess::start(io.get_executor(), program, {}, false);
  WorkerRun run;
  worker->readLines([&](std::string line) {
    run.lines.push_back(line);
    if (line == "ready") worker->killTree();
  }, [&] { run.ended = true; });
  worker->waitExit([&](int status) { run.status = status; });
  while (!(run.ended && run.status) && io.run_one_for(std::chrono::seconds(10))) {
  }
  // Death by a signal is reported as the bare signal number, 9 here, not as the shell's 128 + 9.
  EXPECT_EQ(run.status, SIGKILL);
  pid_t grandchild = 0;
  std::ifstream(marker) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild is not this process's child and cannot be waited for, so its end is polled for
  // up to two seconds.
  for (int i = 0; i < 100 && alive(grandchild); ++i) usleep(20000);
  EXPECT_FALSE(alive(grandchild));
  // Reaped: further kills send nothing.
  EXPECT_TRUE(worker->reaped());
  worker->killTree();
}

TEST(WorkerProcess, MissingProgramIsAStartFailure) {
  boost::asio::io_context io;
  EXPECT_THROW(WorkerProcess::start(io.get_executor(), "/nonexistent/velmora", {}, false),
               support::SpawnError);
  auto notExecutable = fs::path(testing::TempDir()) / "plain-file";
  std::ofstream(notExecutable) << "x";
  // Readable and writable but not executable: the file exists, yet start itself must throw instead
  // of leaving the failure to a later exit status.
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THROW(WorkerProcess::start(io.get_executor(), notExecutable.string(), {}, false),
               support::SpawnError);
}

TEST(WorkerProcess, WritesToAClosedInputAreDropped) {
  auto program = fakeWorker("closed", "exec 0<&-\necho closed\nsleep 0.2\n");
  auto run = runWorker(program, {}, [](WorkerProcess& worker) {
    // At over 100 bytes each, the messages exceed 200 kB, more than a Linux pipe holds by default,
    // so they cannot all vanish into its buffer. Failed writes must neither end this process
    // through SIGPIPE nor disturb the reading of output and exit status.
    for (int i = 0; i < 2000; ++i) {
      worker.send(JSONValue::object({{"type", "cancel"}, {"id", std::string(100, 'x')}}));
    }
  });
  EXPECT_EQ(run.lines, std::vector<std::string>{"closed"});
  EXPECT_EQ(run.status, 0);
}

TEST(WorkerProcess, DeadSeesMissingAndZombieProcesses) {
  EXPECT_FALSE(WorkerProcess::dead(getpid()));
  pid_t child = fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test program.
  if (child == 0) _exit(0);
  for (int i = 0; i < 100 && !WorkerProcess::dead(child); ++i) usleep(10000);
  EXPECT_TRUE(WorkerProcess::dead(child));  // a zombie until reaped
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(WorkerProcess::dead(child));
}

TEST(WorkerProcess, KillDescendantsStopsAndKillsTheTreeButNotTheRoot) {
  pid_t root = fork();
  if (root == 0) {
    execl("/bin/sh", "sh", "-c", "sh -c 'sleep 60' & sleep 60 & wait", nullptr);
    _exit(127);
  }
  std::vector<pid_t> kids;
  // The shell needs a moment to start its two background jobs, so they are polled for, up to two
  // seconds.
  for (int i = 0; i < 200 && kids.size() < 2; ++i) {
    usleep(10000);
    kids = WorkerProcess::childrenOf(root);
  }
  ASSERT_EQ(kids.size(), 2u);
  WorkerProcess::killDescendants(root);
  for (pid_t kid : kids) {
    // The stopped root cannot reap its children, so they may stay zombies, which alive counts as
    // gone.
    for (int i = 0; i < 100 && alive(kid); ++i) usleep(10000);
    EXPECT_FALSE(alive(kid));
  }
  EXPECT_TRUE(alive(root));  // stopped, left to the caller
  // SIGKILL takes effect on a stopped process, whereas SIGTERM would stay pending until it was
  // continued.
  kill(root, SIGKILL);
  waitpid(root, nullptr, 0);
}
