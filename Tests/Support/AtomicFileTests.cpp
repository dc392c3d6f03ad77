#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Fixtures/FakePrograms.hpp"
#include "Support/AtomicFile.hpp"

using namespace support;
namespace fs = std::filesystem;

namespace {

class AtomicFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    target = dir / "out.bin";
    writeFileAtomically(target, "earlier");
    std::ofstream(dir / "victim.txt") << "victim";
  }
  void TearDown() override { fs::remove_all(dir); }

  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
  // The earlier file and the victim as they were, and nothing else beside them.
  void expectUntouched() const {
    EXPECT_EQ(readFile(target), "earlier");
    EXPECT_EQ(readFile(dir / "victim.txt"), "victim");
  }

  fs::path dir, target;
};

std::string failure(const std::function<void()>& write) {
  try {
    write();
  } catch (const WriteError& error) {
    return error.what();
  }
  return "(written)";
}

pid_t goneProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

// A name taken before the writer came, by a link to a victim or a stale file, is refused and
// never written through; the earlier file stays.
TEST_F(AtomicFiles, ATakenTemporaryNameIsRefusedNotFollowed) {
  const fs::path link = dir / ".out.bin.1-aa.bin", stale = dir / ".out.bin.1-bb.bin";
  fs::create_symlink(dir / "victim.txt", link);
  std::ofstream(stale) << "stale";
  for (const fs::path& taken : {link, stale}) {
    EXPECT_EQ(failure([&] {
                AtomicFile file(target, 0644, taken);
                file.write("new");
                file.commit();
              }),
              "cannot write " + target.string() + ": File exists")
        << taken;
  }
  expectUntouched();
  EXPECT_TRUE(fs::is_symlink(link));
}

// A temporary swapped for a link while another program filled it is not renamed into place.
TEST_F(AtomicFiles, ATemporarySwappedForALinkIsNotRenamed) {
  AtomicFile file(target);
  file.write("new");
  const fs::path temporary = file.temporary();
  fs::remove(temporary);
  fs::create_symlink(dir / "victim.txt", temporary);
  EXPECT_NE(failure([&] { file.commit(); }).find("was replaced by another file"), std::string::npos);
  expectUntouched();
  EXPECT_EQ(entries(), 2u);
}

// A full disk, a cancel before the rename and an abandoned writer all keep the earlier file and
// leave no temporary.
TEST_F(AtomicFiles, FailuresKeepTheEarlierFileAndLeaveNoTemporary) {
  const std::string big(64 * 1024, 'x');
  EXPECT_EQ(failure([&] {
              fixtures::FullDisk disk(1024);
              writeFileAtomically(target, big);
            }),
            "cannot write " + target.string() + ": File too large");
  EXPECT_THROW(writeFileAtomically(target, "new", 0644, [] { throw std::logic_error("cancelled"); }),
               std::logic_error);
  { AtomicFile abandoned(target); abandoned.write("new"); }
  expectUntouched();
  EXPECT_EQ(entries(), 2u);
  EXPECT_EQ(failure([&] { writeFileAtomically(dir / "missing" / "x", "y"); }),
            "cannot write " + (dir / "missing" / "x").string() + ": No such file or directory");
}

// Fresh names differ run to run and are ones the sweep knows; the sweep takes only regular files
// of processes that are gone, old numbered names included, and follows no link.
TEST_F(AtomicFiles, TheSweepKnowsEveryTemporaryNameAndFollowsNoLink) {
  const fs::path fresh = temporaryBeside(target);
  EXPECT_NE(fresh, temporaryBeside(target));
  const std::string gone = std::to_string(goneProcess());
  std::string suffix = fresh.filename().string().substr(std::string(".out.bin.").size());
  suffix = suffix.substr(suffix.find('-'));
  const std::vector<std::string> swept{".out.bin." + gone + suffix, ".out.bin." + gone + "-3.bin",
                                       ".write-check." + gone + "-0123456789abcdef"};
  const std::vector<std::string> kept{".out.bin." + std::to_string(::getppid()) + suffix,
                                      ".link.bin." + gone + "-1.bin", ".notes.txt", "out.bin.12-x.bin",
                                      ".out.bin." + gone + "-0123456789abcdef0.bin"};
  for (const auto& name : swept) std::ofstream(dir / name) << "partial";
  for (const auto& name : kept) std::ofstream(dir / name) << "kept";
  fs::remove(dir / kept[1]);
  fs::create_symlink(dir / "victim.txt", dir / kept[1]);
  writeFileAtomically(target, "earlier");
  for (const auto& name : swept) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
  expectUntouched();
}

// A folder is refused before any work when nothing can be made in it, naming it and the reason;
// a folder yet to be made is judged by the folder it would be made in. Nothing is left behind.
TEST_F(AtomicFiles, CheckWritableRefusesWithTheFolderAndTheReason) {
  const fs::path locked = dir / "locked";
  const auto refusal = [](const fs::path& folder) {
    try {
      checkWritable(folder);
    } catch (const WriteError& error) {
      return std::string(error.what());
    }
    return std::string("(writable)");
  };
  EXPECT_EQ(refusal(dir), "(writable)");
  EXPECT_EQ(refusal(dir / "new" / "deeper"), "(writable)");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(refusal(target / "sub"), "cannot write into " + (target / "sub").string() + ": Not a directory");
  {
    fixtures::ReadOnlyFolder readOnly(locked);
    EXPECT_EQ(refusal(locked), "cannot write into " + locked.string() + ": Permission denied");
    EXPECT_EQ(refusal(locked / "run"), "cannot write into " + (locked / "run").string() + ": Permission denied");
  }
  EXPECT_EQ(entries(), 3u);
  EXPECT_TRUE(fs::is_empty(locked));
}
