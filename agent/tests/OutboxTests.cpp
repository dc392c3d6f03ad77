/*
 * Checks the folder of results waiting to be sent, kept on disk so that they outlive the agent.
 * Outbox objects are made on temporary folders and filled through save or with hand-written files,
 * some of them backdated; replayable then returns the entries to send again and tidies the folder
 * as it goes. Several agents may share the folder, so the owner in the file name decides what each
 * may read or delete.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "fakes/temp_dir.hpp"
#include "logging.hpp"
#include "outbox.hpp"

using namespace agent;
using fakes::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
// An entry's age is taken from its modification time, so moving that back replaces waiting.
void age(const fs::path& p, std::chrono::seconds by) { fs::last_write_time(p, fs::file_time_type::clock::now() - by); }
}  // namespace

TEST(Outbox, EntryPathsOnlyForSafeIds) {
  outbox::Outbox box("/m", "me");
  EXPECT_EQ(box.path("a-B_9"), fs::path("/m/.trevik/outbox/me.a-B_9.json"));
  // Only ASCII letters, digits, "-" and "_" are shown to pass. A dot would blur the border between
  // owner, id and suffix, and a slash would leave the folder.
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
  outbox::Outbox(dir.path, "me").save("att1", json({{"outputs", 1}}));
  // A second save under the same id replaces the first, so one entry with outputs 2 is expected.
  outbox::Outbox(dir.path, "me").save("att1", json({{"outputs", 2}}));
  outbox::Outbox reopened(dir.path, "me");
  auto entries = reopened.replayable();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, json({{"outputs", 2}}));
  struct stat st {};
  ASSERT_EQ(stat(reopened.path("att1")->c_str(), &st), 0);
  // Readable and writable by the owner alone, whatever the umask of the process.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> logs;
  capture_logs(&logs);
  reopened.remove("att1");
  // Removing an entry that is already gone is no error and logs nothing.
  reopened.remove("att1");
  // The log capture holds a pointer to a local vector, so it must be switched off before the
  // vector goes out of scope.
  capture_logs(nullptr);
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(reopened.replayable().empty());
}

TEST(Outbox, ListingDropsOldStrayAndBrokenFilesButSparesSavesInProgress) {
  TempDir dir;
  outbox::Outbox box(dir.path, "me");
  box.save("b", json("B"));
  box.save("a", json("A"));
  auto folder = box.folder();
  auto old_temp = folder / ".me.a.tmp-00000000-0000-4000-8000-000000000000";
  std::ofstream(old_temp) << "{";
  age(old_temp, std::chrono::hours(1));
  // A fresh temporary file may belong to a save still under way, so it must stay; the hour-old one
  // above counts as abandoned.
  auto young_temp = folder / ".me.c.tmp-00000000-0000-4000-8000-000000000001";
  std::ofstream(young_temp) << "{";
  std::ofstream(folder / "notes.txt") << "x";
  std::ofstream(folder / "me.broken.json") << "{";
  box.save("old", json(1));
  age(*box.path("old"), std::chrono::hours(25));
  box.save("edge", json(2));
  // Five seconds short of the 24-hour limit, which leaves the test time to run before the entry
  // expires.
  age(*box.path("edge"), std::chrono::seconds(86400 - 5));

  std::vector<std::string> logs;
  capture_logs(&logs);
  auto entries = box.replayable();
  capture_logs(nullptr);
  // Entries come back ordered by id, though b was saved before a. The four log lines are for the
  // old temporary file, notes.txt, the broken JSON and the 25-hour entry.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(entries[1].first, "b");
  EXPECT_EQ(entries[2].first, "edge");
  EXPECT_EQ(logs.size(), 4u);
  for (auto& l : logs) EXPECT_NE(l.find("dropping an old or unreadable outbox entry"), std::string::npos);
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(young_temp));
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  EXPECT_FALSE(fs::exists(*box.path("old")));
}

TEST(Outbox, AnotherAgentsEntriesAreLeftForItWithTheirAge) {
  TempDir dir;
  outbox::Outbox mine(dir.path, "me"), theirs(dir.path, "other");
  mine.save("a", json("mine"));
  theirs.save("a", json("theirs"));
  theirs.save("old", json(1));
  age(*theirs.path("old"), std::chrono::hours(30));
  // Written before entries named their agent: nobody can tell whose it is.
  std::ofstream(mine.folder() / "x.json") << "1";
  age(mine.folder() / "x.json", std::chrono::seconds(90));
  // The backend's address is part of the identity: the same key on two backends gives two owners.
  EXPECT_NE(outbox::Outbox::owner_of("https://a", "key"), outbox::Outbox::owner_of("https://b", "key"));
  EXPECT_EQ(outbox::Outbox::owner_of("https://a", "key").size(), 32u);

  std::vector<std::string> logs;
  capture_logs(&logs);
  auto entries = mine.replayable();
  capture_logs(nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (std::pair<std::string, json>{"a", json("mine")}));
  // One line each for the other agent's two entries and for x.json, whose owner can't be read from
  // its name.
  EXPECT_EQ(logs.size(), 3u);
  for (auto& l : logs) EXPECT_NE(l.find("leaving an outbox entry to the agent that wrote it"), std::string::npos) << l;
  auto said = [&](const std::string& part) {
    return std::count_if(logs.begin(), logs.end(), [&](auto& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(said("owner=other"), 2);
  EXPECT_EQ(said("owner=unknown"), 1);
  // 30 hours are 108000 seconds; matching only the first digits allows for the time the test
  // itself takes.
  EXPECT_EQ(said("age_s=108"), 1);  // 30 hours, still there for its owner
  for (auto path : {*theirs.path("a"), *theirs.path("old"), mine.folder() / "x.json"}) EXPECT_TRUE(fs::exists(path)) << path;
  ASSERT_EQ(theirs.replayable().size(), 1u);  // its own young one; the old one it drops itself
  EXPECT_FALSE(fs::exists(*theirs.path("old")));
}

TEST(Outbox, MissingFolderListsNothingAndCreatesNothing) {
  TempDir dir;
  outbox::Outbox box(dir.path / "none", "me");
  EXPECT_TRUE(box.replayable().empty());
  EXPECT_FALSE(fs::exists(dir.path / "none"));
}

TEST(Outbox, OnlyRegularFilesAreReadAndOthersAreLeftAlone) {
  TempDir dir;
  outbox::Outbox box(dir.path, "me");
  box.save("a", json("A"));
  auto folder = box.folder();
  // A FIFO would block a plain read for ever; a folder or a link is nobody's entry to remove.
  ASSERT_EQ(::mkfifo((folder / "me.fifo.json").c_str(), 0600), 0);
  fs::create_directory(folder / "me.folder.json");
  // Valid JSON on purpose: if the link were followed, this would turn up as a second entry.
  std::ofstream(dir.path / "elsewhere.json") << "\"not an entry\"";
  fs::create_symlink(dir.path / "elsewhere.json", folder / "me.link.json");

  std::vector<std::string> logs;
  capture_logs(&logs);
  auto entries = box.replayable();
  capture_logs(nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](auto& l) { return l.find("skipping an outbox entry that isn't a regular file") != std::string::npos; }),
            3);
  // symlink_status looks at the link itself, so the check doesn't pass merely because its target
  // exists.
  for (auto name : {"me.fifo.json", "me.folder.json", "me.link.json"}) EXPECT_TRUE(fs::exists(fs::symlink_status(folder / name))) << name;
}

TEST(Outbox, OneBackendSpelledSeveralWaysOwnsTheSameEntries) {
  auto owner = outbox::Outbox::owner_of("https://backend.example.com", "key");
  // Case in the scheme and host, the default port and trailing slashes don't change the owner.
  // Otherwise respelling the address in the settings would orphan the saved results.
  for (auto same : {"https://backend.example.com/", "HTTPS://Backend.Example.COM", "https://backend.example.com:443/",
                    "https://backend.example.com//"})
    EXPECT_EQ(outbox::Outbox::owner_of(same, "key"), owner) << same;
  EXPECT_EQ(outbox::Outbox::owner_of("http://h:80/x/", "key"), outbox::Outbox::owner_of("http://h/x", "key"));
  // Another scheme, port, path or host is another backend, so its entries must stay apart.
  for (auto other : {"http://backend.example.com", "https://backend.example.com:8443", "https://backend.example.com/x",
                     "https://other.example.com"})
    EXPECT_NE(outbox::Outbox::owner_of(other, "key"), owner) << other;
  EXPECT_NE(outbox::Outbox::owner_of("https://backend.example.com", "other key"), owner);
}
