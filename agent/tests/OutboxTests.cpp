#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/temp_dir.hpp"
#include "logging.hpp"
#include "outbox.hpp"

using namespace agent;
using fakes::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
void age(const fs::path& p, std::chrono::seconds by) { fs::last_write_time(p, fs::file_time_type::clock::now() - by); }
}  // namespace

TEST(Outbox, EntryPathsOnlyForSafeIds) {
  outbox::Outbox box("/m");
  EXPECT_EQ(box.path("a-B_9"), fs::path("/m/.trevik/outbox/a-B_9.json"));
  for (auto bad : {"", "a.b", "a/b", "a b", "\xc3\xa9"}) EXPECT_FALSE(box.path(bad)) << bad;
  try {
    box.save("a.b", json(1));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "attempt id \"a.b\" isn't a file name");
  }
}

TEST(Outbox, SavedResultsSurviveARestartAndAreRemovedOnce) {
  TempDir dir;
  outbox::Outbox(dir.path).save("att1", json({{"outputs", 1}}));
  outbox::Outbox(dir.path).save("att1", json({{"outputs", 2}}));
  outbox::Outbox reopened(dir.path);
  auto entries = reopened.replayable();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, json({{"outputs", 2}}));
  struct stat st {};
  ASSERT_EQ(stat(reopened.path("att1")->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> logs;
  capture_logs(&logs);
  reopened.remove("att1");
  reopened.remove("att1");
  capture_logs(nullptr);
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(reopened.replayable().empty());
}

TEST(Outbox, ListingDropsOldStrayAndBrokenFilesButSparesSavesInProgress) {
  TempDir dir;
  outbox::Outbox box(dir.path);
  box.save("b", json("B"));
  box.save("a", json("A"));
  auto folder = box.folder();
  auto old_temp = folder / ".a.tmp-00000000-0000-4000-8000-000000000000";
  std::ofstream(old_temp) << "{";
  age(old_temp, std::chrono::hours(1));
  auto young_temp = folder / ".c.tmp-00000000-0000-4000-8000-000000000001";
  std::ofstream(young_temp) << "{";
  std::ofstream(folder / "notes.txt") << "x";
  std::ofstream(folder / "broken.json") << "{";
  box.save("old", json(1));
  age(folder / "old.json", std::chrono::hours(25));
  box.save("edge", json(2));
  age(folder / "edge.json", std::chrono::seconds(86400 - 5));

  std::vector<std::string> logs;
  capture_logs(&logs);
  auto entries = box.replayable();
  capture_logs(nullptr);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(entries[1].first, "b");
  EXPECT_EQ(entries[2].first, "edge");
  EXPECT_EQ(logs.size(), 4u);
  for (auto& l : logs) EXPECT_NE(l.find("dropping an old or unreadable outbox entry"), std::string::npos);
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(young_temp));
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  EXPECT_FALSE(fs::exists(folder / "old.json"));
}

TEST(Outbox, MissingFolderListsNothingAndCreatesNothing) {
  TempDir dir;
  outbox::Outbox box(dir.path / "none");
  EXPECT_TRUE(box.replayable().empty());
  EXPECT_FALSE(fs::exists(dir.path / "none"));
}
