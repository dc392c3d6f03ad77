/*
 * Checks the facts the agent gathers about its machine: GPU name and memory, boot id, host name,
 * and the output of helper commands. The parsers are pure functions over captured text, where
 * nullopt stands for a command that gave nothing, and are tested without running anything. The
 * command tests run real shell children, and the last test puts both halves together with a
 * made-up nvidia-smi found through PATH.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "fakes/async_run.hpp"
#include "fakes/temp_dir.hpp"
#include "Support/AtomicFile.hpp"
#include "sysinfo.hpp"

using namespace agent;

TEST(Sysinfo, ParseSysctl) {
  using sysinfo::GpuFacts;
  // The second line is in bytes and the result in MiB: 68719476736 / 1048576 = 65536.
  EXPECT_EQ(sysinfo::parse_sysctl(std::string("Apple M4 Max\n68719476736\n")), GpuFacts("Apple M4 Max", 65536));
  EXPECT_EQ(sysinfo::parse_sysctl(std::string("Apple M4 Max\n")), GpuFacts("Apple M4 Max", 0));
  EXPECT_EQ(sysinfo::parse_sysctl(std::nullopt), GpuFacts("unknown", 0));
  // The two lines are read independently, so an empty name still leaves 17179869184 / 1048576 =
  // 16384 MiB.
  EXPECT_EQ(sysinfo::parse_sysctl(std::string("\n17179869184")), GpuFacts("unknown", 16384));
  EXPECT_EQ(sysinfo::parse_sysctl(std::string("x\n+")), GpuFacts("x", 0));
}

TEST(Sysinfo, ParseGpu) {
  using sysinfo::GpuFacts;
  // MemTotal is not the first line and has to be found by its key. 131072000 kB / 1024 = 128000
  // MiB, the fallback when the GPU line has no number.
  std::string meminfo = "MemFree: 1 kB\nMemTotal:       131072000 kB\n";
  EXPECT_EQ(sysinfo::parse_gpu(std::string("NVIDIA RTX 4090, 24576\n"), meminfo), GpuFacts("NVIDIA RTX 4090", 24576));
  // The name contains a comma itself, so the memory is what follows the last one.
  EXPECT_EQ(sysinfo::parse_gpu(std::string("NVIDIA, GB10, 8192"), std::nullopt), GpuFacts("NVIDIA, GB10", 8192));
  EXPECT_EQ(sysinfo::parse_gpu(std::string("\r\nGB10, [N/A]\r\n"), meminfo), GpuFacts("GB10", 128000));
  EXPECT_EQ(sysinfo::parse_gpu(std::string("GB10"), std::nullopt), GpuFacts("GB10", 0));
  // Without a GPU line the system memory is not used either, and the size stays 0.
  EXPECT_EQ(sysinfo::parse_gpu(std::string("\n\n"), meminfo), GpuFacts("unknown", 0));
  EXPECT_EQ(sysinfo::parse_gpu(std::nullopt, meminfo), GpuFacts("unknown", 0));
}

TEST(Sysinfo, BootIdIsOneUuidPerProcess) {
  EXPECT_EQ(sysinfo::boot_id().size(), 36u);
  EXPECT_EQ(sysinfo::boot_id(), sysinfo::boot_id());
  EXPECT_FALSE(sysinfo::hostname().empty());
}

TEST(Sysinfo, CommandOutputOnlyForSuccessWithinTheLimit) {
  // The byte 0377 is not valid UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(sysinfo::command_output_blocking("sh", {"-c", "printf 'hi\\377'"}, std::chrono::seconds(5)), "hi\xef\xbf\xbd");
  EXPECT_EQ(sysinfo::command_output_blocking("sh", {"-c", "echo x; exit 1"}, std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(sysinfo::command_output_blocking("no-such-program-here", {}, std::chrono::seconds(5)), std::nullopt);
  fakes::TempDir dir;
  auto pidfile = dir.path / "pid";
  auto start = std::chrono::steady_clock::now();
  // exec keeps the shell's pid, so the pid file names the very process that outlives the 300 ms
  // limit.
  EXPECT_EQ(sysinfo::command_output_blocking("sh", {"-c", "echo $$ > " + pidfile.string() + "; exec sleep 30"},
                                              std::chrono::milliseconds(300)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  int pid = std::stoi(support::readFile(pidfile));
  // Signal 0 only asks whether the pid exists. A zombie still would, so a failure here means the
  // child was both ended and reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Sysinfo, ChildrenDoNotInheritTheMachineKey) {
  setenv("TREVIK_MACHINE_KEY", "secret", 1);
  auto out = sysinfo::command_output_blocking("sh", {"-c", "echo \"[$TREVIK_MACHINE_KEY]\""}, std::chrono::seconds(5));
  unsetenv("TREVIK_MACHINE_KEY");
  EXPECT_EQ(out, "[]\n");
}

TEST(Sysinfo, GpuFactsComeFromNvidiaSmiOnPath) {
  fakes::TempDir dir;
  auto script = dir.write("nvidia-smi", "#!/bin/sh\necho 'NVIDIA GB10, 122880'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string old_path = getenv("PATH");
  // The script's directory goes in front, so it wins over an nvidia-smi installed on the machine.
  setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  asio::io_context io;
  auto facts = fakes::run(io, sysinfo::gpu());
  setenv("PATH", "/nonexistent", 1);
  auto missing = fakes::run(io, sysinfo::gpu());
  // PATH is restored before the expectations, because it belongs to the whole test process.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(facts, sysinfo::GpuFacts("NVIDIA GB10", 122880));
  EXPECT_EQ(missing, sysinfo::GpuFacts("unknown", 0));
}
