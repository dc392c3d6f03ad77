/*
 * Exercises the agent's view of its storage: the identity kept under .trevik/storage-id, the space
 * a volume quota leaves, the cell that reports volume changes, and the scan for model files. The
 * tests work on real files in a TempDir, so symlinks, hard links and free space come from the
 * filesystem. Identity tests call ensure_storage_id repeatedly on one directory, because what
 * counts is that a later or parallel call finds the earlier uid.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fakes/temp_dir.hpp"
#include "present.hpp"
#include "storage_id.hpp"

using namespace agent;
using fakes::TempDir;

TEST(StorageId, CreatesOneIdentityAndKeepsIt) {
  TempDir dir;
  auto first = storage_id::ensure_storage_id(dir.path, false);
  EXPECT_EQ(first.uid.size(), 36u);
  EXPECT_EQ(first.kind, "container");
  EXPECT_GT(first.total_bytes, 0u);
  // The uid comes from the directory, while kind follows the flag of the current call: true turns
  // "container" into "mounted" without a new identity.
  EXPECT_EQ(storage_id::ensure_storage_id(dir.path, true).uid, first.uid);
  EXPECT_EQ(storage_id::ensure_storage_id(dir.path, true).kind, "mounted");
  EXPECT_EQ(first.to_json().dump().substr(0, 8), "{\"uid\":\"");
}

TEST(StorageId, ReadsUpperCaseIdentitiesAndReplacesGarbage) {
  TempDir dir;
  // Blank lines, padding and upper case are tolerated: the stored id is trimmed and lowercased,
  // not replaced.
  dir.write(".trevik/storage-id", "\n  0A1B2C3D-0000-4000-8000-00000000ABCD \n\n");
  EXPECT_EQ(storage_id::ensure_storage_id(dir.path, false).uid, "0a1b2c3d-0000-4000-8000-00000000abcd");
  TempDir other;
  other.write(".trevik/storage-id", "not an id");
  auto uid = storage_id::ensure_storage_id(other.path, false).uid;
  EXPECT_NE(uid, "not an id");
  EXPECT_EQ(uid.size(), 36u);
}

TEST(StorageId, AgentsStartingTogetherAgreeOnTheIdentity) {
  TempDir dir;
  std::string a, b;
  // Both threads may find no identity yet, so the loser of the race has to return the winner's uid
  // instead of its own.
  std::thread t1([&] { a = storage_id::ensure_storage_id(dir.path, false).uid; });
  std::thread t2([&] { b = storage_id::ensure_storage_id(dir.path, false).uid; });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
}

TEST(StorageSpace, QuotaBoundsTotalAndFreeAndCountsHardLinksOnce) {
  TempDir dir;
  auto file = dir.write("vol/models/a.bin", std::string(64 * 1024, 'x'));
  // Two names share one 64 KiB inode. Counting per name would give at least 128 KiB, which the
  // upper bound below rules out.
  ASSERT_EQ(::link(file.c_str(), (dir.path / "vol/models/b.bin").c_str()), 0);
  auto used = storage_id::used_bytes(dir.path / "vol");
  EXPECT_GE(used, 64u * 1024);
  EXPECT_LT(used, 2u * 64 * 1024);
  auto plain = storage_id::disk_space(dir.path);
  // The volume root does not contain the path, so its limit of 10 bytes must not apply.
  auto outside = storage_id::space(dir.path, storage_id::Volume{dir.path / "elsewhere", 10});
  EXPECT_EQ(outside.second, plain.second);
  auto inside = storage_id::space(dir.path / "vol/models", storage_id::Volume{dir.path / "vol", used + 1000});
  EXPECT_EQ(inside.second, used + 1000);
  EXPECT_EQ(inside.first, 1000u);
  // The limit of 10 is already exceeded. Free space stops at 0, where an unsigned 10 - used would
  // wrap to a huge number.
  auto over = storage_id::space(dir.path / "vol/models", storage_id::Volume{dir.path / "vol", 10});
  EXPECT_EQ(over.first, 0u);
}

TEST(VolumeCell, ReportsChanges) {
  storage_id::VolumeCell cell;
  EXPECT_FALSE(cell.set(std::nullopt));
  EXPECT_TRUE(cell.set(storage_id::Volume{"/v", 1}));
  // A trailing slash makes no difference to the root, so this counts as the same volume.
  EXPECT_FALSE(cell.set(storage_id::Volume{"/v/", 1}));
  EXPECT_TRUE(cell.set(storage_id::Volume{"/v", 2}));
  EXPECT_TRUE(cell.set(std::nullopt));
}

TEST(Present, PathRules) {
  for (auto ok : {"loras/x.safetensors", "my folder/x", "a"}) EXPECT_TRUE(present::safe_relative(ok)) << ok;
  for (auto bad : {"", "/etc/passwd", "a//b", "a/", "./a", "a/../b", "a\\b", ".."})
    EXPECT_FALSE(present::safe_relative(bad)) << bad;
  // The explicit length 3 keeps the NUL inside the string; from a plain literal only "a" would
  // arrive.
  EXPECT_FALSE(present::safe_relative(std::string("a\0b", 3)));
  EXPECT_TRUE(present::safe_file_name("out.png"));
  EXPECT_FALSE(present::safe_file_name("dir/out.png"));
  EXPECT_FALSE(present::safe_file_name(".."));
}

TEST(Present, ScansKnownAndOtherFiles) {
  TempDir dir;
  dir.write("loras/known.safetensors", "x");
  dir.write("loras/empty.safetensors", "");
  dir.write("loras/Style.SAFETENSORS", "abc");
  dir.write("loras/.hidden.safetensors", "x");
  dir.write("loras/x.ckpt", "x");
  dir.write("vae/v.safetensors", "x");
  dir.write("diffusion_models/1/2/3/4/5/6/deep.safetensors", "x");
  // One folder deeper than the file above, seven levels below diffusion_models instead of six, and
  // already out of the scan's reach.
  dir.write("diffusion_models/1/2/3/4/5/6/7/deeper.safetensors", "x");
  dir.write("outside.bin", "12345");
  std::filesystem::create_symlink(dir.path / "outside.bin", dir.path / "loras/link.safetensors");
  std::filesystem::create_symlink(dir.path / "vae", dir.path / "loras/vaelink");
  std::vector<std::string> known = {"loras/known.safetensors", "loras/empty.safetensors", "../outside.bin",
                                    "loras/link.safetensors", "loras/known.safetensors"};
  // The known list is answered in its own order, duplicates included. The empty file and the path
  // that climbs out with ".." drop out, while a symlink to a file counts.
  EXPECT_EQ(present::scan_present(dir.path, known),
            (std::vector<std::string>{"loras/known.safetensors", "loras/link.safetensors", "loras/known.safetensors"}));
  auto other = present::scan_other(dir.path, {"loras/known.safetensors"});
  std::vector<present::OtherFile> expected = {{"diffusion_models/1/2/3/4/5/6/deep.safetensors", 1},
                                              {"loras/Style.SAFETENSORS", 3},
                                              {"loras/link.safetensors", 5}};
  EXPECT_EQ(other, expected);
}

TEST(Present, KeepsTheFirstTwoThousandOtherFiles) {
  TempDir dir;
  // Starting at 10000 keeps every number five digits long, so name order equals numeric order and
  // the 2000th name is f11999.
  for (int i = 0; i < 2100; ++i) dir.write("loras/f" + std::to_string(10000 + i) + ".safetensors", "x");
  auto other = present::scan_other(dir.path, {});
  ASSERT_EQ(other.size(), 2000u);
  EXPECT_EQ(other.front().path, "loras/f10000.safetensors");
  EXPECT_EQ(other.back().path, "loras/f11999.safetensors");
}
