#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "Fixtures/FakePrograms.hpp"
#include "Support/Subprocess.hpp"

using namespace support;

TEST(Subprocess, RunCapturesBothStreamsAndStatus) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
  auto result = runProcess(options, "hello");
  EXPECT_EQ(result.out, "hello");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_EQ(result.status.code, 3);
  EXPECT_FALSE(result.status.success());
}

TEST(Subprocess, MissingProgramIsASpawnError) {
  SpawnOptions options;
  options.argv = {"/nonexistent/program"};
  EXPECT_THROW(Subprocess::spawn(options), SpawnError);
  options.argv = {"no-such-program-anywhere"};
  EXPECT_THROW(Subprocess::spawn(options), SpawnError);
}

TEST(Subprocess, EnvironmentIsEditedForTheChild) {
  setenv("SUPPORT_TEST_SECRET", "s3cret", 1);
  SpawnOptions options;
  options.argv = {"sh", "-c", "echo \"${SUPPORT_TEST_SECRET:-unset} $EXTRA\""};
  options.unsetEnvironment = {"SUPPORT_TEST_SECRET"};
  options.setEnvironment = {{"EXTRA", "x"}};
  EXPECT_EQ(runProcess(options).out, "unset x\n");
}

TEST(Subprocess, TimeoutKillsTheWholeGroup) {
  auto marker = testing::TempDir() + "/grandchild.pid";
  SpawnOptions options;
  options.argv = {"sh", "-c", "sleep 30 & echo $! > " + marker + "; wait"};
  auto result = runProcess(options, {}, std::chrono::milliseconds(300));
  EXPECT_TRUE(result.timedOut);
  std::ifstream in(marker);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild was in the child's group and died with it (give the kernel a moment).
  auto alive = [grandchild] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return stat && state != "Z";  // a killed orphan may wait as a zombie for its reaper
  };
  for (int i = 0; i < 50 && alive(); ++i) usleep(20000);
  EXPECT_FALSE(alive());
}

TEST(Subprocess, DestructorKillsARunningChild) {
  pid_t pid;
  {
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    options.newProcessGroup = true;
    auto child = Subprocess::spawn(options);
    pid = child.pid();
    EXPECT_EQ(child.processGroup(), pid);
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Subprocess, ChildHoldsOnlyItsStandardStreams) {
  // Descriptors the parent opened without close-on-exec, as a library may: a socket and a pipe.
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int pipeEnds[2];
  ASSERT_GE(socket, 0);
  ASSERT_EQ(::pipe(pipeEnds), 0);
  SpawnOptions options;
  options.argv = {"sleep", "5"};
  options.stdinMode = StreamMode::null;
  options.stdoutMode = StreamMode::pipe;
  options.stderrMode = StreamMode::pipe;
  auto child = Subprocess::spawn(options);
  // Compared by what each descriptor names, not by number: the child's dynamic loader briefly
  // holds descriptors of its own while the program starts.
  auto target = [](const std::filesystem::path& link) {
    std::error_code error;
    return std::filesystem::read_symlink(link, error).string();
  };
  std::set<std::string> parentOpened;
  for (int fd : {socket, pipeEnds[0], pipeEnds[1]})
    parentOpened.insert(target("/proc/self/fd/" + std::to_string(fd)));
  std::set<std::string> held;
  for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd"))
    held.insert(target(entry.path()));
  for (const auto& name : parentOpened) EXPECT_FALSE(held.count(name)) << name;
  child.kill();
  ::close(socket);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

// A cancel ends a wait whether the child still holds its pipes or closed them and lives on: its
// whole group is killed, grandchildren too, and the result says it was cancelled.
TEST(Subprocess, ACancelKillsTheWholeGroup) {
  const std::string scripts[] = {"sleep 300 & echo $! > $MARK.part; mv $MARK.part $MARK; wait",
                                 "exec >/dev/null 2>&1; sleep 300 & echo $! > $MARK.part; mv $MARK.part $MARK; wait"};
  fixtures::OrphanReaper reaper;
  for (const auto& script : scripts) {
    const std::string marker = testing::TempDir() + "/cancelled-" + std::to_string(::getpid()) + ".pid";
    std::filesystem::remove(marker);
    SpawnOptions options;
    options.argv = {"sh", "-c", script};
    options.setEnvironment = {{"MARK", marker}};
    const auto started = [&] { return std::filesystem::exists(marker); };
    const RunResult result = runProcess(options, {}, std::nullopt, started);
    EXPECT_TRUE(result.cancelled) << script;
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status.signal, SIGKILL);
    pid_t grandchild = 0;
    std::ifstream(marker) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(fixtures::OrphanReaper::reap(grandchild), SIGKILL) << script;
  }
}
