/*
 * Checks how job records are kept on disk and read back after a restart. A started job lives in a
 * run folder named after the record, with its job.json; waiting jobs live together in queue.json.
 * `save` expects the run folder to exist already and logs a failed write instead of throwing.
 * `load` rebuilds the history from the run folders, then takes the queue without the jobs that
 * already have one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "Printing.hpp"
#include "ServerCore/JobStore.hpp"
#include "Support/AtomicFile.hpp"
#include "TempFolder.hpp"

using namespace server;
namespace fs = std::filesystem;

namespace {

// Dereferences without a check, so it may only be given text that parses.
Date at(const char* text) { return *parseStoredDate(text); }

// Pads the number to twelve digits so that the id has the form of a UUID; `load` leaves out
// records whose id doesn't.
std::string uuid(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

// The name also serves as the run folder: record 3 belongs in run-3. Tests clear it to get a job
// that hasn't started.
JobRecord record(int number, std::string status = "success") {
  H3Plan plan;
  plan.command = "zimage";
  plan.args = {"--seed", "1"};
  plan.outputs = {{"9", "", "images"}};
  plan.h3 = "3";
  auto r = JobRecord::make(uuid(number), number, at("2026-01-02T03:04:05Z"),
                           {{"3", PromptNode{"ZImage", {{"prompt", "a cat"}}, std::nullopt}}}, plan);
  r.name = "run-" + std::to_string(number);
  r.status = std::move(status);
  return r;
}

// Member order matters: `store` is built from `temp` and logs into `logged`, so both must be
// declared before it. The logger captures `this`, so the struct must stay where it was created.
struct Store {
  TempFolder temp;
  std::vector<std::string> logged;
  JobStore store{temp.str(), [this](const std::string& line) { logged.push_back(line); }};

  // Creates the folder first, because `save` doesn't do so itself.
  void put(const JobRecord& r) {
    fs::create_directories(store.dir(r));
    store.save(r);
  }
  std::string file(const std::string& relative) { return support::readFile(temp.str() + "/" + relative); }
};

}  // namespace

TEST(JobRecord, NewRecordsAndTheStoredForm) {
  auto r = JobRecord::make(uuid(1), 1, at("2026-01-02T03:04:05Z"), {}, H3Plan{}, std::nullopt,
                           JSONValue::object({{"nodes", JSONValue::Array{}}}), std::nullopt, false);
  EXPECT_EQ(r.status, "queued");
  EXPECT_TRUE(r.name.empty());
  // Passing false leaves `preview` unset, so the key is absent from the JSON; passing true stores
  // it.
  EXPECT_FALSE(r.preview);
  // The flag decides whether the workflow is included: the queued form carries it, the stored form
  // leaves it out.
  auto stored = r.json(false), queued = r.json(true);
  EXPECT_EQ(stored.get("preview"), nullptr);
  EXPECT_EQ(stored.get("workflow"), nullptr);
  EXPECT_NE(queued.get("workflow"), nullptr);
  EXPECT_EQ(*JobRecord::make(uuid(2), 2, {}, {}, H3Plan{}, std::nullopt, std::nullopt, std::nullopt, true).preview, true);
  EXPECT_EQ(*stored.get("created")->asString(), "2026-01-02T03:04:05Z");

  auto full = record(4);
  full.started = at("2026-01-02T03:05:00Z");
  full.error = "x";
  full.review = Review(at("2026-01-03T00:00:00Z"));
  full.review->rating = 4;
  full.clientId = "c";
  // Fills several optional fields first, so a field lost in writing or reading makes the records
  // differ.
  EXPECT_EQ(JobRecord::fromJSON(JSONValue::parse(full.json(true).dump(true))), full);
}

TEST(JobStore, FilesAreWrittenOnlyForRecordsWithARunFolder) {
  Store s;
  auto fresh = record(1);
  fresh.name.clear();
  fresh.workflow = JSONValue::object({{"w", 1}});
  s.store.save(fresh);
  s.store.saveWorkflow(*fresh.workflow, fresh);
  EXPECT_FALSE(s.store.workflow(fresh));
  // An iterator equal to the end iterator means that the folder is empty: neither save left a
  // file.
  EXPECT_EQ(fs::directory_iterator(s.temp.path()), fs::directory_iterator());
  s.store.saveQueue({fresh});
  auto queue = JSONValue::parse(s.file("queue.json"));
  // A waiting job has no folder for its workflow, so the queue file has to carry it.
  EXPECT_EQ(*(*queue.asArray())[0].get("workflow"), *fresh.workflow);

  auto started = record(2);
  started.workflow = JSONValue::object({{"w", 2}});
  s.put(started);
  s.store.saveWorkflow(*started.workflow, started);
  auto job = s.file("run-2/job.json");
  // The workflow of a started job is kept apart from job.json but is still found through
  // `workflow`.
  EXPECT_EQ(job.find("\"workflow\""), std::string::npos);
  EXPECT_LT(job.find("\"created\""), job.find("\"id\""));  // sorted keys
  EXPECT_NE(job.find("\n  \"id\": "), std::string::npos);  // pretty-printed
  EXPECT_EQ(s.store.workflow(started), started.workflow);
}

TEST(JobStore, LoadSortsHistoryAndTurnsUnfinishedRunsIntoErrors) {
  Store s;
  s.put(record(3));
  s.put(record(1));
  auto running = record(2, "running");
  running.started = at("2026-01-02T03:06:00Z");
  s.put(running);
  auto failedBefore = record(5, "queued");
  // A record that already has an error must keep that text instead of getting `kStoppedError`.
  failedBefore.error = "kept";
  s.put(failedBefore);
  auto neverStarted = record(6, "running");
  s.put(neverStarted);
  // The text is read before the rename, so the later comparison shows that loading didn't rewrite
  // a finished job.
  auto successText = s.file("run-3/job.json");
  fs::rename(s.temp.path() / "run-3", s.temp.path() / "renamed");

  s.temp.write("empty/other.txt");
  s.temp.write("garbage/job.json", "not json");
  auto stored = JSONValue::parse(s.file("run-1/job.json"));
  auto noNumber = stored.asObject();
  // Each broken file starts from a full copy of a valid record, so it has a single fault: no
  // number, a date without a time, or an id with path steps.
  auto copy = *noNumber;
  copy.erase("number");
  s.temp.write("nonumber/job.json", JSONValue(copy).dump());
  copy = *noNumber;
  copy["created"] = "2026-01-02";
  s.temp.write("baredate/job.json", JSONValue(copy).dump());
  copy = *noNumber;
  copy["id"] = "../../escape";
  s.temp.write("badid/job.json", JSONValue(copy).dump());

  auto loaded = s.store.load();
  std::vector<int64_t> numbers;
  for (const auto& r : loaded.history) numbers.push_back(r.number);
  // Sorted by job number, whatever the folder names are. The five broken folders are skipped
  // without stopping the rest.
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3, 5, 6}));
  // The folder's current name replaces the one stored in job.json.
  EXPECT_EQ(loaded.history[2].name, "renamed");
  EXPECT_EQ(s.file("renamed/job.json"), successText);  // not rewritten

  const auto& restarted = loaded.history[1];
  EXPECT_EQ(restarted.status, "error");
  EXPECT_EQ(restarted.error, JobStore::kStoppedError);
  // The real end time is unknown, so the start time is used. Record 6 has no start time, so its
  // `finished` stays empty below.
  EXPECT_EQ(restarted.finished, restarted.started);
  EXPECT_EQ(JobRecord::fromJSON(JSONValue::parse(s.file("run-2/job.json"))).status, "error");
  EXPECT_EQ(loaded.history[3].error, "kept");
  EXPECT_FALSE(loaded.history[4].finished);
  EXPECT_TRUE(loaded.queue.empty());
  EXPECT_FALSE(loaded.queueProblem);
}

TEST(JobStore, QueueLeavesOutJobsWithRunFoldersAndKeepsAnUnreadableFileAside) {
  Store s;
  s.put(record(1));
  auto waiting = record(2, "queued");
  waiting.name.clear();
  waiting.workflow = JSONValue::object({{"w", 1}});
  // Job 1 is in the queue and also has a run folder, as after a stop between the two writes. Only
  // the folder counts, otherwise the job would be loaded twice.
  s.store.saveQueue({record(1, "queued"), waiting});
  auto loaded = s.store.load();
  ASSERT_EQ(loaded.queue.size(), 1u);
  EXPECT_EQ(loaded.queue[0], waiting);

  auto text = s.file("queue.json");
  // Cuts the closing bracket and adds an incomplete entry. The result is valid JSON, but one
  // record can't be read.
  auto broken = text.substr(0, text.rfind(']')) + ", {\"id\": 3}]";
  s.temp.write("queue.json", broken);
  loaded = s.store.load();
  EXPECT_TRUE(loaded.queue.empty());
  ASSERT_TRUE(loaded.queueProblem);
  EXPECT_NE(loaded.queueProblem->find("queue.json.bad"), std::string::npos);
  // The unreadable file is kept byte for byte under the new name, so its jobs can still be
  // recovered by hand.
  EXPECT_EQ(s.file("queue.json.bad"), broken);

  auto escaping = waiting;
  escaping.id = "../../etc";
  // One entry with a bad id rejects the whole queue, including the valid one beside it.
  s.store.saveQueue({waiting, escaping});
  loaded = s.store.load();
  EXPECT_TRUE(loaded.queue.empty());
  EXPECT_TRUE(loaded.queueProblem);
}

TEST(JobStore, FailedWritesAreLoggedAndLeaveTheOldFile) {
  Store s;
  auto r = record(1);
  s.put(r);
  auto before = s.file("run-1/job.json");
  // JSON can't express NaN, so the write fails and the earlier job.json must remain as it was.
  r.outputs["9"] = JSONValue(std::nan(""));
  s.store.save(r);
  EXPECT_EQ(s.file("run-1/job.json"), before);
  auto ghost = record(7);
  s.store.save(ghost);  // its run folder does not exist
  ASSERT_EQ(s.logged.size(), 2u);
  EXPECT_NE(s.logged[1].find(s.store.dir(ghost) + "/job.json"), std::string::npos);
}

TEST(JobStore, RemoveDeletesOnlyARealRunFolder) {
  Store s;
  auto r = record(1);
  s.put(r);
  s.temp.write("a/b/keep.txt");
  // Joined to the store's folder, "." is that folder and ".." its parent, while a/b lies a level
  // too deep. `remove` must leave them all alone without an error.
  for (std::string name : {"", ".", "..", "a/b"}) {
    auto other = r;
    other.name = name;
    EXPECT_NO_THROW(s.store.remove(other)) << name;
  }
  EXPECT_TRUE(fs::exists(s.temp.path() / "a/b/keep.txt"));
  s.store.remove(r);
  EXPECT_FALSE(fs::exists(s.store.dir(r)));
  // A proper name whose folder is already gone does raise an error, unlike the names above.
  EXPECT_THROW(s.store.remove(r), fs::filesystem_error);
}

TEST(JobStore, QueueTextFromEntriesIsThePrettyArrayOfTheRecords) {
  // None, one and three entries cover the empty array, an entry without a separator, and
  // separators in between.
  for (size_t count : {0u, 1u, 3u}) {
    JSONValue::Array items;
    std::vector<std::shared_ptr<const std::string>> entries;
    for (size_t i = 0; i < count; ++i) {
      auto r = record(static_cast<int>(i) + 1, "queued");
      r.workflow = JSONValue::object({{"nodes", JSONValue::array({1, JSONValue::object({{"k", "v"}})})}});
      items.push_back(r.json(true));
      entries.push_back(std::make_shared<const std::string>(JobStore::queueEntry(r)));
    }
    // Joining entries rendered one by one must match writing the whole array at once, plus a final
    // newline. Each entry therefore needs the indentation of an array member, which the nested
    // workflow puts to the test.
    EXPECT_EQ(JobStore::queueText(entries), JSONValue(items).dump(true) + "\n") << count;
  }
}
