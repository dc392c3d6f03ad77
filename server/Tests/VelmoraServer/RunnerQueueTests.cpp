/*
 * Checks what happens to queued and finished jobs across pauses, cancels, restarts and failed
 * writes. A restart is played by calling make again over the same output folder and then restore,
 * so the new runner knows only what queue.json and the job.json files in the run folders tell it.
 * Tests that need jobs to stay queued pause the runner first, and usually name a worker program
 * that does no work. FullDisk makes writes fail and succeed again while a runner is alive. The
 * remaining tests cover the views of jobs and status, and the helpers that build names, texts and
 * argument lists.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RunnerFixture.hpp"
#include "ServerCore/StoredDate.hpp"
#include "VelmoraServer/RunnerText.hpp"

using namespace runnertest;
namespace fs = std::filesystem;

namespace {

// A finished job as an earlier run of the server left it.
server::JobRecord finishedRecord(int64_t number, const std::string& status, const std::string& command = "zimage") {
  auto plan = RunnerTest::imagePlan();
  plan.command = command;
  // Only single digits fit: number 7 gives an id that begins with "00000007", the eight characters
  // the folder name uses.
  std::string id = "0000000" + std::to_string(number) + "-0000-4000-8000-000000000000";
  auto record = server::JobRecord::make(id, number, server::Clock::now(), RunnerTest::imagePrompt(), plan);
  record.name = "20260101-000000-" + id.substr(0, 8);
  record.status = status;
  record.started = record.created;
  // The three seconds come back as the job's "seconds" in the history test.
  record.finished = record.created + std::chrono::seconds(3);
  return record;
}

// A folder on a small tmpfs that the test fills and frees. The mount lives in a mount namespace
// of this process alone (threads and children started later share it), so that a test that
// dies leaves nothing mounted. Where no tmpfs can be mounted (no root), the folders of the files
// named to `fill` are made read-only instead, so that their writes fail on demand all the same.
class FullDisk {
 public:
  // The order matters: the process gets its own mount namespace, then its mounts are made private
  // so that nothing spreads to the system's, and only then is the tmpfs mounted. mounted_ is true
  // only if all three steps worked. The mount hides what the folder held before, so the object
  // must be created before a runner writes there.
  explicit FullDisk(fs::path folder) : folder_(std::move(folder)) {
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
  }
  // Freeing first restores the permissions of locked folders, so that they can be deleted later.
  // MNT_DETACH lets the unmount go through even while a file there is still open.
  ~FullDisk() {
    free();
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  // Root ignores read-only folders: without a tmpfs nothing can fail for it.
  bool usable() const { return mounted_ || ::geteuid() != 0; }
  bool mounted() const { return mounted_; }
  // With a tmpfs the list is not used: one filler file takes all the remaining space of the 1 MB
  // mount. Without it, only the folders of the named files are affected.
  void fill(const std::vector<fs::path>& files) {
    if (mounted_) {
      int fd = ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::string block(4096, 'x');
      // Ends when write returns an error, which is how a full disk shows itself.
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
      return;
    }
    for (const auto& file : files) {
      // A run folder may not exist yet when its writes are to fail, so it is created before it is
      // locked.
      fs::create_directories(file.parent_path());
      ::chmod(file.parent_path().c_str(), 0555);
      locked_.push_back(file.parent_path());
    }
  }
  // Can be called repeatedly: a missing filler is ignored and the list of locked folders is
  // emptied. The destructor relies on this after a test has freed the disk itself.
  void free() {
    std::error_code ignored;
    if (mounted_) fs::remove(folder_ / ".filler", ignored);
    for (const auto& folder : locked_) ::chmod(folder.c_str(), 0755);
    locked_.clear();
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::vector<fs::path> locked_;
};

}  // namespace

TEST_F(RunnerTest, AnEmptyFolderRestoresToAnIdleQueue) {
  make("/bin/false");
  runner->restore();
  EXPECT_FALSE(runner->paused());
  EXPECT_EQ(runner->counter(), 0);
  EXPECT_EQ(runner->queue().dump(), "{\"queue_pending\":[],\"queue_running\":[]}");
  EXPECT_EQ(runner->queueRemaining(), 0);
}

TEST_F(RunnerTest, AQueueFoundAtStartWaitsUntilResumed) {
  make("/bin/false");
  runner->setPaused(true);
  auto first = enqueueImage();
  auto second = enqueueImage();
  // The restart: a new runner, now with a worker that works, over the folder where the paused one
  // left two jobs.
  make(fakeWorker("on_job() { printf p > \"$out/image_1.png\"; ev \"{\\\"event\\\":\\\"finished\\\",\\\"id\\\":\\\"$id\\\"}\"; }\n"));
  runner->restore();
  // Finding queued jobs makes the runner come up paused, while an empty folder leaves it unpaused.
  EXPECT_TRUE(runner->paused());
  EXPECT_EQ(runner->counter(), 2);
  auto third = enqueueImage();
  EXPECT_EQ(third.number, 3);
  // Queueing a job must not start the paused queue, not even with a worker available.
  EXPECT_FALSE(runner->draining());
  EXPECT_EQ(runner->pending().size(), 3u);
  runner->setPaused(false);
  // Resuming twice must not run the queue twice; order() below lists each job once.
  runner->setPaused(false);
  ASSERT_TRUE(runUntil([&] { return jobEnded(third.id); }));
  for (const auto& id : {first.id, second.id, third.id}) EXPECT_EQ(runner->entry(id)->job.status, "success");
  EXPECT_EQ(runner->order(), (std::vector<std::string>{first.id, second.id, third.id}));
}

TEST_F(RunnerTest, AJobIsAnsweredAsQueuedOnlyOnceTheQueueFileHoldsIt) {
  config.storeRetry = std::chrono::milliseconds(50);
  make("/bin/false");
  runner->setPaused(true);
  auto file = std::filesystem::path(folders.output) / "queue.json";
  auto first = enqueueImage();
  // admitted() yields nothing once the job is stored, and the error text if it could not be.
  ASSERT_EQ(await(runner->admitted(first.id)), std::nullopt);
  // A crash right after the answer finds the job on disk.
  EXPECT_NE(readText(file).find(first.id), std::string::npos);

  // A folder in the file's place makes every save fail, whoever the tests run as.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  testing::internal::CaptureStderr();
  auto second = enqueueImage();
  auto failure = await(runner->admitted(second.id));
  // Leaves time for about four retries at 50 ms, so that the checks below also hold after repeated
  // failures.
  runUntil([] { return false; }, std::chrono::milliseconds(200));
  auto said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("cannot store the queue: could not write " + file.string() + ": ", 0), 0u) << *failure;
  EXPECT_NE(said.find("not queued: could not write " + file.string()), std::string::npos) << said;
  ASSERT_EQ(runner->pending().size(), 1u);
  EXPECT_FALSE(runner->knows(second.id));

  // Once the file can be written it holds the queue as answered: the refused job is not in it.
  std::filesystem::remove_all(file);
  // The test asks for nothing here: the runner's own retry has to write the file.
  ASSERT_TRUE(runUntil([&] { return readText(file).find(first.id) != std::string::npos; }, std::chrono::seconds(5)));
  EXPECT_EQ(readText(file).find(second.id), std::string::npos);
  make("/bin/false");
  runner->restore();
  ASSERT_EQ(runner->pending().size(), 1u);
  EXPECT_EQ(runner->pending()[0].id, first.id);
}

TEST_F(RunnerTest, AFullDiskWhileJobsRunLosesNoRecordAndRunsNoJobTwice) {
  FullDisk disk(folders.output);
  if (!disk.usable()) GTEST_SKIP() << "no tmpfs can be mounted here and root writes into read-only folders";
  config.storeRetry = std::chrono::milliseconds(50);
  // One start time, so that the run folders are known before the jobs start.
  const auto started = server::Clock::now();
  probes.now = [started] { return started; };
  // The worker adds the id of each job it starts to ran, and holds the job until the test creates
  // go.
  const auto ran = data.path() / "ran.txt", go = data.path() / "go";
  make(fakeWorker("on_job() {\n  echo \"$id\" >> '" + ran.string() + "'\n  while [ ! -e '" + go.string() +
                  "' ]; do sleep 0.02; done\n  printf p > \"$out/image_1.png\"\n"
                  "  ev \"{\\\"event\\\":\\\"finished\\\",\\\"id\\\":\\\"$id\\\"}\"\n}\n"));
  // Works out the path before the job has a run folder, which is possible because the start time
  // is fixed.
  auto jobFile = [&](const server::JobRecord& job) {
    return fs::path(folders.output) / Runner::runName(started, job.id) / "job.json";
  };
  testing::internal::CaptureStderr();
  auto first = enqueueImage();
  ASSERT_TRUE(runUntil([&] { return readText(ran) == first.id + "\n"; }));
  auto second = enqueueImage();
  // The second job must be in the queue file before the disk fills, or the simulated crash below
  // would not find it.
  runner->flushQueue();

  // The disk fills while the first job runs; the second is taken while nothing can be written.
  disk.fill({jobFile(first), jobFile(second)});
  std::ofstream(go).close();
  // Waits for any end and not for success: the script writes its image to the full disk, which can
  // fail the job.
  ASSERT_TRUE(runUntil([&] { return runner->entry(first.id)->job.status != "running" && runner->entry(second.id); }));
  runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(readText(ran), first.id + "\n") << "the second job ran with no record of it on disk";
  // The second job has left the queue and counts as running, yet its id is not in ran: it is held
  // back before the worker.
  ASSERT_TRUE(runner->running());
  EXPECT_EQ(runner->running()->id, second.id);
  EXPECT_EQ(runner->entry(second.id)->log.front(),
            "[velmora-server] the job waits until its record can be written to " + jobFile(second).string());
  // What a restart after a crash would find now: the first as the job it was running, the
  // second still waiting, to run once.
  auto crashed = server::JobStore(folders.output, [](const std::string&) {}).load();
  ASSERT_EQ(crashed.history.size(), 1u);
  EXPECT_EQ(crashed.history[0].id, first.id);
  EXPECT_EQ(crashed.history[0].error.value_or(""), server::JobStore::kStoppedError);
  ASSERT_EQ(crashed.queue.size(), 1u);
  EXPECT_EQ(crashed.queue[0].id, second.id);

  // Space again: the waiting records are written, the second job runs, and a clean restart
  // finds both as they ended.
  disk.free();
  ASSERT_TRUE(runUntil([&] { return jobEnded(second.id); }));
  // Each id appears once: waiting for the record neither lost the second job nor ran it again.
  EXPECT_EQ(readText(ran), first.id + "\n" + second.id + "\n");
  std::map<std::string, std::string> ended;
  // Notes how each job ended, whatever the status, to compare with what the restarted runner
  // reads.
  for (const auto& job : {first, second}) ended[job.id] = runner->entry(job.id)->job.status;
  runner->flushQueue();
  make(config.velmora);
  runner->restore();
  for (const auto& [id, status] : ended) {
    ASSERT_TRUE(runner->entry(id)) << id;
    EXPECT_EQ(runner->entry(id)->job.status, status) << id;
  }
  EXPECT_TRUE(runner->pending().empty());
  auto said = testing::internal::GetCapturedStderr();
  // Only the tmpfs reports missing space; a read-only folder fails with another reason.
  if (disk.mounted()) {
    EXPECT_NE(said.find("No space left on device; trying again every 50 ms"), std::string::npos) << said;
  }
  EXPECT_NE(said.find("velmora-server: every file that could not be written is written now"), std::string::npos) << said;
  // The runner belongs to the fixture and would outlive the local disk, so it is dropped before
  // the folder is unmounted.
  runner.reset();
}

TEST_F(RunnerTest, AJobWaitingForItsRecordEndsAtACancelWithoutReachingTheWorker) {
  FullDisk disk(folders.output);
  if (!disk.usable()) GTEST_SKIP() << "no tmpfs can be mounted here and root writes into read-only folders";
  config.storeRetry = std::chrono::milliseconds(50);
  const auto started = server::Clock::now();
  probes.now = [started] { return started; };
  // This program does not exist, so a job that got as far as the worker would end as an error and
  // not as interrupted.
  make(data.str() + "/no-worker");
  runner->setPaused(true);
  auto job = enqueueImage();
  runner->flushQueue();
  const auto file = fs::path(folders.output) / Runner::runName(started, job.id) / "job.json";
  testing::internal::CaptureStderr();
  disk.fill({file});
  runner->setPaused(false);
  // The log has its first line although no worker runs: the notice that the job is waiting for its
  // record.
  ASSERT_TRUE(runUntil([&] { return runner->running() && !runner->entry(job.id)->log.empty(); }));
  EXPECT_TRUE(runner->cancel(job.id));
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  EXPECT_EQ(runner->entry(job.id)->job.status, "interrupted");
  EXPECT_EQ(*runner->workerInfo().at("state").asString(), "stopped");
  disk.free();
  // The cancelled job's record is still owed to the disk, and must arrive once there is space
  // again.
  ASSERT_TRUE(runUntil([&] {
    return fs::is_regular_file(file) &&
           server::JobRecord::fromJSON(JSONValue::parse(readText(file))).status == "interrupted";
  }, std::chrono::seconds(10)));
  testing::internal::GetCapturedStderr();
  runner.reset();
}

TEST_F(RunnerTest, CancellingAQueuedJobLeavesItInTheHistoryOnly) {
  make("/bin/false");
  runner->setPaused(true);
  auto job = enqueueImage();
  // Lets the status message caused by queueing arrive before the messages are counted, so that the
  // one extra below can only come from the cancel.
  runUntil([] { return false; }, std::chrono::milliseconds(20));
  auto statuses = client.ofType("status").size();
  EXPECT_TRUE(runner->cancel(job.id));
  EXPECT_TRUE(runUntil([&] { return client.ofType("status").size() == statuses + 1; }));
  EXPECT_FALSE(runner->cancel("unknown"));
  EXPECT_TRUE(runner->pending().empty());
  const auto& record = runner->entry(job.id)->job;
  EXPECT_EQ(record.status, "interrupted");
  // It ended without ever starting, which is why the view below has no seconds, timings, outputs
  // or log.
  EXPECT_TRUE(record.finished && !record.started);

  auto view = *runner->apiJob(job.id);
  // The record says "interrupted", but a job that never started is shown as "cancelled".
  EXPECT_EQ(*view.get("status")->asString(), "cancelled");
  EXPECT_TRUE(view.get("started_at")->isNull());
  for (const char* absent : {"seconds", "timings", "outputs", "log"}) EXPECT_FALSE(view.get(absent)) << absent;
  auto history = runner->historyJSON(std::nullopt, 50);
  auto item = *history.get(job.id);
  EXPECT_EQ(*item.get("velmora")->get("dir")->asString(), "");
  EXPECT_EQ(item.get("velmora")->get("log")->dump(), "[]");

  make("/bin/false");
  runner->restore();
  // The job never had a run folder, so no record of it is left for a restart to find.
  EXPECT_FALSE(runner->knows(job.id));
}

TEST_F(RunnerTest, DeleteCancelsOnlyQueuedJobs) {
  make("/bin/false");
  runner->setPaused(true);
  auto a = enqueueImage();
  auto b = enqueueImage();
  // The repeated id and the unknown one must do no harm, and b must stay queued.
  runner->deleteJobs({a.id, a.id, "unknown"});
  EXPECT_EQ(runner->pending().size(), 1u);
  EXPECT_EQ(runner->pending().front().id, b.id);
  // Positions count from 1; b was second and moved up when a was removed.
  EXPECT_EQ(*runner->apiJob(b.id)->get("position")->asNumber(), 1);
}

class RunnerHistoryTest : public RunnerTest {
 protected:
  void SetUp() override {
    server::JobStore store(folders.output);
    auto h3 = finishedRecord(7, "success", "h3");
    h3.prompt["3"].inputs.insert_or_assign("workflow", JSONValue("pi-h3"));
    // Saved out of order on purpose: ids follows this list, while the runner sorts by number.
    for (auto record : {finishedRecord(3, "error"), h3, finishedRecord(5, "success")}) {
      fs::create_directories(store.dir(record));
      store.save(record);
      ids.push_back(record.id);
    }
    make("/bin/false");
    runner->restore();
  }
  std::vector<std::string> ids;  // numbers 3, 7, 5
};

TEST_F(RunnerHistoryTest, OperationsRefuseJobsInTheWrongState) {
  using FollowUp = Runner::FollowUp::Kind;
  EXPECT_EQ(runner->retry(ids[1]).kind, Runner::Retry::Kind::notFinished);
  EXPECT_EQ(runner->retry("unknown").kind, Runner::Retry::Kind::unknown);
  struct Case {
    std::string id;
    bool refine, fps60;
    FollowUp kind;
    std::string message;
  };
  // The successful image job and the H3 job are refused for different reasons, and a failed job
  // counts as not finished. For "pi-h3" only refining is ruled out by the workflow; 60 fps gets
  // further and fails because the run folder holds no video.
  std::vector<Case> cases = {
      {ids[2], true, false, FollowUp::unavailable, "refine and 60 fps are for H3 videos"},
      {ids[0], true, false, FollowUp::notFinished, ""},
      {"unknown", true, false, FollowUp::unknown, ""},
      {ids[1], true, false, FollowUp::unavailable, "pi-h3 refines in the render itself: queue it again with refine on"},
      {ids[1], false, true, FollowUp::unavailable, "its video is gone"},
  };
  for (const auto& c : cases) {
    auto result = runner->followUp(c.id, c.refine, c.fps60);
    EXPECT_EQ(result.kind, c.kind) << c.id << " " << c.message;
    EXPECT_EQ(result.message, c.message);
  }
  EXPECT_EQ(runner->review("unknown", JSONValue::object({{"rating", 4}})).kind, Runner::Reviewed::Kind::unknown);
}

TEST_F(RunnerHistoryTest, ReviewsRemovalAndTheJobPage) {
  auto reviewed = runner->review(ids[2], JSONValue::object({{"rating", 4}}));
  ASSERT_EQ(reviewed.kind, Runner::Reviewed::Kind::reviewed);
  EXPECT_EQ(reviewed.view.get("review")->get("rating")->asInt(), 4);
  EXPECT_EQ(runner->review(ids[2], JSONValue::object({{"rating", 9}})).kind, Runner::Reviewed::Kind::invalid);

  // A page of one holds the newest job, 7, and more says that others follow.
  auto page = runner->apiJobs(1, std::nullopt, {});
  ASSERT_EQ(page.jobs.size(), 1u);
  EXPECT_EQ(page.jobs[0].get("number")->asInt(), 7);
  EXPECT_TRUE(page.more);
  auto numbers = [](const Runner::JobPage& p) {
    std::vector<int64_t> out;
    for (const auto& job : p.jobs) out.push_back(*job.get("number")->asInt());
    return out;
  };
  // The second argument is a limit that is itself left out: below 7 come 5 and 3, newest first.
  EXPECT_EQ(numbers(runner->apiJobs(50, 7, {})), (std::vector<int64_t>{5, 3}));
  // The 4 leaves only job 5, which was rated 4 above; the 0 in the next line keeps the unrated
  // jobs too.
  EXPECT_EQ(numbers(runner->apiJobs(50, std::nullopt, {false, 4})), (std::vector<int64_t>{5}));
  EXPECT_EQ(numbers(runner->apiJobs(50, std::nullopt, {false, 0})), (std::vector<int64_t>{7, 5, 3}));
  EXPECT_EQ(numbers(runner->apiJobs(50, std::nullopt, {true, std::nullopt})), (std::vector<int64_t>{7}));

  auto view = *runner->apiJob(ids[0]);
  // The stored status "error" is shown as "failed".
  EXPECT_EQ(*view.get("status")->asString(), "failed");
  EXPECT_EQ(view.get("seconds")->asNumber(), 3.0);
  EXPECT_EQ(view.get("workflow"), nullptr);
  auto minimal = *runner->workflow(ids[0]);
  EXPECT_EQ(minimal.get("velmora_workflow")->asInt(), 1);
  EXPECT_TRUE(minimal.get("title")->isNull());

  // The job can be removed even if its folder is already gone. A second removal finds nothing.
  fs::remove_all(runner->store().dir(runner->entry(ids[0])->job));
  EXPECT_EQ(runner->remove(ids[0]), Runner::Removal::removed);
  EXPECT_EQ(runner->remove(ids[0]), Runner::Removal::unknown);
  // The history is restored by number: 5 then 7 remain.
  EXPECT_EQ(runner->order(), (std::vector<std::string>{ids[2], ids[1]}));
}

TEST_F(RunnerTest, TheStatusViewWithoutAWorker) {
  probes.system = [] { return std::optional<server::ProcessMemory::System>({int64_t(32e9), int64_t(12.34e9)}); };
  make("/bin/false");
  auto status = runner->apiStatus();
  // 12.34e9 bytes become 12.3, so this view counts in units of 10^9 bytes, unlike the memory
  // guard's floor, which uses 2^30.
  EXPECT_EQ(status.get("memory")->dump(), "{\"available_gb\":12.3,\"total_gb\":32,\"worker_gb\":0}");
  EXPECT_EQ(status.get("queue")->dump(), "{\"paused\":false,\"queued\":0,\"running\":null}");
  EXPECT_EQ(status.get("worker")->dump(), "{\"state\":\"stopped\"}");
}

TEST(RunnerText, RunFoldersQuotingArgumentsAndWindows) {
  std::tm local{};
  // Years count from 1900 and months from 0, so this is 1 May 2026, 09:15:02 local time. The -1
  // below lets mktime work out daylight saving.
  local.tm_year = 126, local.tm_mon = 4, local.tm_mday = 1, local.tm_hour = 9, local.tm_min = 15, local.tm_sec = 2;
  local.tm_isdst = -1;
  auto at = server::Clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(Runner::runName(at, "3f2a9c1e-0000-4000-8000-000000000000"), "20260501-091502-3f2a9c1e");
  // An id shorter than eight characters is used whole.
  EXPECT_EQ(Runner::runName(at, "abc"), "20260501-091502-abc");
  // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote added,
  // and the word opened again.
  EXPECT_EQ(Runner::quoteWord("it's"), "'it'\\''s'");

  std::deque<std::string> log;
  for (int i = 1; i <= 100; ++i) log.push_back(std::to_string(i));
  auto tail = Runner::traceback(log);
  EXPECT_EQ(tail.size(), 30u);
  // The last 30 of 100 lines are 71 to 100; a shorter log is kept whole.
  EXPECT_EQ(tail.front(), "71");
  EXPECT_EQ(Runner::traceback({"a", "b"}).size(), 2u);

  // The result is not simply proportional to the length: 0 still gives 0.2 seconds.
  for (auto [length, seconds] : {std::pair{121, 5.2}, {100, 4.5}, {22, 0.9}, {0, 0.2}}) {
    EXPECT_DOUBLE_EQ(server::lengthSeconds(length), seconds) << length;
  }
  // The bytes are U+2028, the Unicode line separator. The "c" is a literal of its own because it
  // would otherwise be read as part of the hex escape. A run of line breaks becomes one space.
  EXPECT_EQ(server::shortenedPrompt("a\n\r\nb\xE2\x80\xA8" "c"), "a b c");
  EXPECT_EQ(server::shortenedPrompt(std::string(240, 'x')), std::string(240, 'x'));
  // 239 characters and the ellipsis make 240, the length that still passes uncut above.
  EXPECT_EQ(server::shortenedPrompt(std::string(300, 'x')), std::string(239, 'x') + "\u2026");
}

TEST_F(RunnerTest, JobLinesByFamily) {
  config.extraArgs = {"--storage", "int8", "--keep-raw", "off"};
  config.latents = "/L";
  make("/bin/false");
  auto record = server::JobRecord::make("id1", 1, server::Clock::now(), imagePrompt(), imagePlan());
  record.plan.command = "h3";
  record.plan.args = {"--unet", "x"};
  record.preview = true;
  auto args = runner->jobArgs(record, "/run", {});
  // An H3 job gets the plan's arguments first, then the configured extra ones, then its folders;
  // the latents folder is set apart by job id.
  EXPECT_EQ(args, (std::vector<std::string>{"--unet", "x", "--storage", "int8", "--keep-raw", "off", "--preview-dir",
                                            "/run", "--out", "/run", "--latents-dir", "/L/id1"}));
  // The job line of an H3 job is the arguments alone, while that of an image job begins with the
  // command.
  EXPECT_EQ(Runner::jobLineArgs(record.plan, args), args);
  record.plan.command = "zimage";
  args = runner->jobArgs(record, "/run", {});
  // The record still asks for a preview and the config is unchanged, yet an image job gets neither
  // the extra arguments nor the preview and latents folders.
  EXPECT_EQ(Runner::jobLineArgs(record.plan, args),
            (std::vector<std::string>{"zimage", "--unet", "x", "--out", "/run"}));
}
