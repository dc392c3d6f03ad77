/*
 * Runs whole jobs through a Runner and checks the job record, the run folder and the messages a
 * client receives. Except in the test of a missing program, the worker is a script built by
 * fakeWorker from shell functions: lines sent with ev are events, and lines that are merely echoed
 * become the job's log. Limits and probes are set before make, which builds the runner; probes
 * that capture a local variable let a test change the conditions while a job runs. A test then
 * queues a job and turns the loop with runUntil until the job has ended.
 */
#include <signal.h>

#include "RunnerFixture.hpp"

using namespace runnertest;
namespace fs = std::filesystem;

namespace {

// The image is written before the finished event, because a job that reports finished without its
// output file ends as an error. No step event is sent, so any progress has to come from the echoed
// "step 1/2".
const char* kSucceeds =
    "on_job() {\n"
    "  ev \"{\\\"event\\\":\\\"started\\\",\\\"id\\\":\\\"$id\\\"}\"\n"
    "  echo 'text encoder: loading'\n"
    "  echo 'step 1/2'\n"
    "  printf 'png' > \"$out/image_1.png\"\n"
    "  ev \"{\\\"event\\\":\\\"finished\\\",\\\"id\\\":\\\"$id\\\",\\\"seconds\\\":1}\"\n"
    "}\n";

}  // namespace

TEST_F(RunnerTest, AJobRunsInTheWorkerAndLeavesItsFilesAndMessagesInOrder) {
  make(fakeWorker(kSucceeds));
  auto job = enqueueImage();
  EXPECT_EQ(job.number, 1);
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));

  const auto* entry = runner->entry(job.id);
  EXPECT_EQ(entry->job.status, "success");
  // The folder name is built from the start time and the id, so it is known only once the job has
  // started.
  EXPECT_EQ(entry->job.name, Runner::runName(*entry->job.started, job.id));
  fs::path dir = fs::path(folders.output) / entry->job.name;
  for (const char* file : {"prompt.json", "command.txt", "job.json"}) EXPECT_TRUE(fs::exists(dir / file)) << file;
  // The two echoed lines are here and the events are not: the log file holds the worker's text
  // alone.
  EXPECT_EQ(readText(dir / "render.log"), "text encoder: loading\nstep 1/2\n");
  EXPECT_EQ(readText(dir / "command.txt"),
            "'" + config.velmora + "' 'zimage' '--prompt' 'a fox' '--out' '" + dir.string() + "'\n");
  auto stored = server::JobRecord::fromJSON(JSONValue::parse(readText(dir / "job.json")));
  EXPECT_EQ(stored.status, "success");
  EXPECT_TRUE(stored.outputs.count("9"));

  // The echoed "step 1/2" is sent as a log message first and then as progress 1 of 2. The list has
  // no "status" entries although clients get them, so types() leaves those out.
  EXPECT_EQ(client.types(), (std::vector<std::string>{"execution_start", "execution_cached", "velmora.log",
                                                      "executing", "velmora.log", "progress", "executed",
                                                      "execution_success", "executing"}));
  auto progress = client.ofType("progress").at(0);
  EXPECT_EQ(*progress.get("node")->asString(), "3");
  EXPECT_EQ(progress.get("value")->asInt(), 1);
  EXPECT_EQ(progress.get("max")->asInt(), 2);
  // An "executing" message with a null node closes the job; clients see it after the success
  // message.
  EXPECT_TRUE(client.ofType("executing").back().get("node")->isNull());
  EXPECT_EQ(*runner->workerInfo().at("state").asString(), "idle");
}

TEST_F(RunnerTest, TheNewQueueStatusReachesClientsBeforeTheJobStarts) {
  make(fakeWorker(kSucceeds));
  auto job = enqueueImage();
  // The caller answers its client before the job is taken from the queue.
  EXPECT_FALSE(runner->running());
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  ASSERT_FALSE(client.messages.empty());
  EXPECT_EQ(*client.messages.front().get("type")->asString(), "status");
  // The count is 1 and not 0 because it includes the new job, which has not been taken from the
  // queue yet.
  EXPECT_EQ(client.messages.front().get("data")->get("status")->get("exec_info")->get("queue_remaining")->asInt(), 1);
}

TEST_F(RunnerTest, TwoJobsShareOneWorkerAndRunInOrder) {
  make(fakeWorker(kSucceeds));
  auto first = enqueueImage();
  auto second = enqueueImage();
  EXPECT_EQ(second.number, 2);
  ASSERT_TRUE(runUntil([&] { return jobEnded(second.id); }));
  EXPECT_EQ(runner->entry(first.id)->job.status, "success");
  EXPECT_EQ(runner->entry(second.id)->job.status, "success");
  EXPECT_EQ(runner->order(), (std::vector<std::string>{first.id, second.id}));
  // The worker outlives both jobs, since the end of a job does not stop it, while draining ends as
  // soon as the queue is empty.
  EXPECT_TRUE(runner->worker());
  EXPECT_FALSE(runner->draining());
}

TEST_F(RunnerTest, H3JobsReportTheirStagesAndPreviews) {
  // The two identical stage events give two identical messages with done at 0, and the step event
  // gives a third with done at 3. The phase "base" reaches the client under the stage name
  // "draft".
  make(fakeWorker(
      "on_job() {\n"
      "  ev \"{\\\"event\\\":\\\"stage\\\",\\\"id\\\":\\\"$id\\\",\\\"name\\\":\\\"DiT\\\",\\\"steps\\\":8}\"\n"
      "  ev \"{\\\"event\\\":\\\"stage\\\",\\\"id\\\":\\\"$id\\\",\\\"name\\\":\\\"DiT\\\",\\\"steps\\\":8}\"\n"
      "  ev \"{\\\"event\\\":\\\"step\\\",\\\"id\\\":\\\"$id\\\",\\\"phase\\\":\\\"base\\\",\\\"step\\\":3,\\\"steps\\\":8}\"\n"
      "  ev \"{\\\"event\\\":\\\"preview\\\",\\\"id\\\":\\\"$id\\\",\\\"step\\\":3,\\\"steps\\\":8}\"\n"
      "  printf 'mp4' > \"$out/render.mp4\"\n"
      "  ev \"{\\\"event\\\":\\\"finished\\\",\\\"id\\\":\\\"$id\\\"}\"\n"
      "}\n"));
  auto plan = imagePlan();
  plan.command = "h3";
  // Node 9 now promises a video, so the job succeeds only because the script writes render.mp4.
  plan.outputs = {{"9", "", "video"}};
  auto job = runner->enqueue(imagePrompt(), plan, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  EXPECT_EQ(runner->entry(job.id)->job.status, "success");
  auto stages = client.ofType("velmora.stage");
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[0].get("done")->asInt(), 0);
  EXPECT_EQ(stages[1].dump(), stages[0].dump());
  EXPECT_EQ(stages[2].get("done")->asInt(), 3);
  EXPECT_EQ(*stages[2].get("stage")->asString(), "draft");
  auto preview = client.ofType("velmora.preview").at(0);
  // The script writes no preview picture and its event carries no size; the message is sent all
  // the same, with a width of 0.
  EXPECT_EQ(preview.get("width")->asInt(), 0);
  EXPECT_EQ(*preview.get("subfolder")->asString(), runner->entry(job.id)->job.name);
  EXPECT_EQ(client.types().back(), "executing");
}

// A Music 3 job as the worker reports it: the code frames and the sampling steps are two named
// stages, each announced before its bar moves, each bar with its own fixed max that never goes
// back; the log lines' counters add no second bar, and only sampling steps are timed one by one.
TEST_F(RunnerTest, AMusic3JobShowsItsCodeFramesAndStepsAsTwoStagesWhoseBarsNeverGoBack) {
  // Each counter is sent twice, once as text and once as an event, to show that the text moves no
  // bar of its own. The single quotes are closed around "$id" so that the shell expands it inside
  // the JSON.
  make(fakeWorker(R"(on_job() {
  ev '{"event":"started","id":"'"$id"'"}'
  ev '{"event":"stage","id":"'"$id"'","name":"text encoder","steps":250}'
  echo '  frame 125/250 (50.0 frames/s)'
  ev '{"event":"step","id":"'"$id"'","phase":"encoder","step":125,"steps":250,"seconds":2.5,"unit":"frames"}'
  ev '{"event":"step","id":"'"$id"'","phase":"encoder","step":250,"steps":250,"seconds":2.5,"unit":"frames"}'
  echo 'text encoder: 12 tokens, 250 frames (10.00 s of 10.00) in 5.0s'
  ev '{"event":"stage","id":"'"$id"'","name":"DiT","steps":0}'
  echo '  step 1/2 0.50s'
  ev '{"event":"step","id":"'"$id"'","phase":"base","step":1,"steps":2,"seconds":0.5}'
  echo '  step 2/2 0.50s'
  ev '{"event":"step","id":"'"$id"'","phase":"base","step":2,"steps":2,"seconds":0.5}'
  ev '{"event":"stage","id":"'"$id"'","name":"decode","steps":2}'
  ev '{"event":"step","id":"'"$id"'","phase":"decode","step":1,"steps":2,"seconds":1,"unit":"chunks"}'
  ev '{"event":"step","id":"'"$id"'","phase":"decode","step":2,"steps":2,"seconds":1,"unit":"chunks"}'
  printf 'mp3' > "$out/audio.mp3"
  ev '{"event":"finished","id":"'"$id"'"}'
}
)"));
  auto plan = imagePlan();
  plan.command = "music3";
  plan.outputs = {{"9", "", "audio"}};
  auto job = runner->enqueue(imagePrompt(), plan, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  ASSERT_EQ(runner->entry(job.id)->job.status, "success") << runner->entry(job.id)->job.error.value_or("");

  // Replays the client's messages in order: shown gets one entry for each stage message, bars one
  // for each progress message under the stage named last, and last holds the previous value and
  // max of that stage.
  std::vector<std::string> shown, bars;
  std::string stage;
  std::optional<std::pair<int64_t, int64_t>> last;
  for (const auto& message : client.messages) {
    const std::string type = *message.get("type")->asString();
    const JSONValue& data = *message.get("data");
    if (type == "velmora.stage") {
      EXPECT_EQ(data.get("stages")->dump(), R"(["codes","sample","decode"])");
      const std::string key = *data.get("stage")->asString();
      // A new stage may have another max, so the comparison starts afresh: codes runs to 250,
      // sample to 2. Without the reset, the first sampling step would be compared with 250/250 and
      // fail.
      if (key != stage) last.reset();
      stage = key;
      shown.push_back(key + " " + std::to_string(*data.get("done")->asInt()) + "/" +
                      std::to_string(*data.get("steps")->asInt()));
    } else if (type == "progress") {
      const int64_t value = *data.get("value")->asInt(), max = *data.get("max")->asInt();
      ASSERT_FALSE(stage.empty()) << "a bar before its stage";
      if (last) {
        EXPECT_EQ(max, last->second) << stage;
        EXPECT_GE(value, last->first) << stage;
      }
      last = {value, max};
      EXPECT_EQ(*data.get("node")->asString(), "3");
      bars.push_back(stage + " " + std::to_string(value) + "/" + std::to_string(max));
    }
  }
  // "sample 0/0" comes from a stage announced with 0 steps; the total of 2 is first known from the
  // step event that follows.
  EXPECT_EQ(shown, (std::vector<std::string>{"codes 0/250", "codes 125/250", "codes 250/250", "sample 0/0",
                                             "sample 1/2", "sample 2/2", "decode 0/2", "decode 1/2", "decode 2/2"}));
  // There is no "codes 0/250" here: announcing a stage moves no bar.
  EXPECT_EQ(bars, (std::vector<std::string>{"codes 125/250", "codes 250/250", "sample 1/2", "sample 2/2", "decode 1/2",
                                            "decode 2/2"}));
  // Six step events came in, but only the two of phase "base" are kept as timed steps. All three
  // stages are timed.
  const auto& timings = runner->entry(job.id)->timings;
  ASSERT_EQ(timings.steps().size(), 2u);
  EXPECT_EQ(timings.steps()[0].phase, "base");
  ASSERT_EQ(timings.stages().size(), 3u);
  EXPECT_EQ(timings.stages()[2].name, "decode");
}

TEST_F(RunnerTest, FailedJobsEndWithTheirErrorAndATraceback) {
  // One way to fail: onJob is the shell code the worker runs, and error the expected text, in
  // which NAME stands for the run folder, known only after the start.
  struct Case {
    const char* name;
    std::string onJob;
    std::string error;
  };
  std::vector<Case> cases = {
      {"failed event without error", "on_job() { echo boom; ev \"{\\\"event\\\":\\\"failed\\\",\\\"id\\\":\\\"$id\\\"}\"; }\n",
       "failed"},
      {"worker exits", "on_job() { echo boom; exit 3; }\n", "the worker exited with status 3"},
      {"output missing", "on_job() { echo boom; ev \"{\\\"event\\\":\\\"finished\\\",\\\"id\\\":\\\"$id\\\"}\"; }\n",
       "finished without NAME/image_1.png (see the log for the encode's error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client is shared by the cases, so old messages must go, or at(0) below would find the
    // error of the case before.
    client.messages.clear();
    make(fakeWorker(c.onJob));
    auto job = enqueueImage();
    ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
    const auto& record = runner->entry(job.id)->job;
    std::string expected = c.error;
    if (auto at = expected.find("NAME"); at != std::string::npos) expected.replace(at, 4, record.name);
    EXPECT_EQ(record.status, "error");
    EXPECT_EQ(record.error, expected);
    auto error = client.ofType("execution_error").at(0);
    EXPECT_EQ(*error.get("exception_message")->asString(), expected);
    EXPECT_EQ(*error.get("node_type")->asString(), "ZImage");
    // The traceback is made from the job's log, here the single line "boom".
    EXPECT_EQ(error.get("traceback")->dump(), "[\"boom\"]");
    EXPECT_EQ(client.types().back(), "executing");
  }
  // The worker of the last case reported a result and did not exit, so the key is absent. The
  // status 3 seen in the case before belonged to another runner.
  EXPECT_EQ(runner->workerInfo().count("last_exit"), 0u);
}

TEST_F(RunnerTest, AWorkerThatExitsIsReplacedForTheNextJob) {
  make(fakeWorker("on_job() { exit 3; }\n"));
  auto first = enqueueImage();
  ASSERT_TRUE(runUntil([&] { return jobEnded(first.id); }));
  EXPECT_EQ(runner->workerInfo().at("last_exit").asInt(), 3);
  // No replacement is started while nothing is queued; the next job brings it up.
  EXPECT_EQ(*runner->workerInfo().at("state").asString(), "stopped");
  auto second = enqueueImage();
  ASSERT_TRUE(runUntil([&] { return jobEnded(second.id); }));
  // The second job gets an exit status of its own, which shows that a new worker was started and
  // handed the job.
  EXPECT_EQ(runner->entry(second.id)->job.error, "the worker exited with status 3");
}

TEST_F(RunnerTest, AMissingWorkerProgramIsAStartFailure) {
  make((data.path() / "no-such-velmora").string());
  auto job = enqueueImage();
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  const auto& error = runner->entry(job.id)->job.error;
  ASSERT_TRUE(error);
  const std::string start = "could not start " + config.velmora + " worker: ";
  // rfind with position 0 matches only at the beginning, so this is a test for the prefix.
  EXPECT_EQ(error->rfind(start, 0), 0u) << *error;
  // The reason names no exit status. It repeats the program's path, whose random folder may hold
  // the digits: they are looked for in the rest.
  std::string reason = error->substr(start.size());
  for (size_t at; (at = reason.find(config.velmora)) != std::string::npos;) reason.erase(at, config.velmora.size());
  // 127 is the status a shell gives for a command it cannot find. A program that never started
  // must not be reported as one that exited.
  EXPECT_EQ(reason.find("127"), std::string::npos) << *error;
  EXPECT_EQ(*runner->workerInfo().at("state").asString(), "stopped");
}

TEST_F(RunnerTest, ACancelTheWorkerHonoursEndsTheJobInterrupted) {
  // The job sends no finished event, so it stays running until the cancel. on_cancel is not
  // replaced here, so the script's usual answer to a cancel applies.
  make(fakeWorker("on_job() { ev \"{\\\"event\\\":\\\"started\\\",\\\"id\\\":\\\"$id\\\"}\"; }\n"));
  auto job = enqueueImage();
  ASSERT_TRUE(runUntil([&] { return runner->entry(job.id) && runner->workerInfo().at("state").asString() &&
                                    *runner->workerInfo().at("state").asString() == "busy"; }));
  EXPECT_TRUE(runner->cancel(job.id));
  // A second cancel of a job that is still stopping is accepted too, but must not produce a second
  // interrupted message, as the count below checks.
  EXPECT_TRUE(runner->cancel(job.id));
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  EXPECT_EQ(runner->entry(job.id)->job.status, "interrupted");
  EXPECT_EQ(client.ofType("execution_interrupted").size(), 1u);
  EXPECT_EQ(client.types().back(), "executing");
}

TEST_F(RunnerTest, AnIgnoredCancelKillsTheWholeWorkerTreeAfterTheGrace) {
  config.cancelGrace = std::chrono::milliseconds(200);
  auto pidFile = data.path() / "grandchild.pid";
  // on_cancel does nothing, so the cancel goes unanswered. The background sleep is a child of the
  // worker, and would live on for up to a minute if only the worker itself were killed.
  make(fakeWorker("on_cancel() { :; }\n"
                  "on_job() { sleep 60 & echo $! > '" + pidFile.string() + "'; echo working; }\n"));
  auto job = enqueueImage();
  // The shell creates the file before echo fills it, so waiting for its existence alone could read
  // an empty pid.
  ASSERT_TRUE(runUntil([&] { return fs::exists(pidFile) && !readText(pidFile).empty(); }));
  pid_t grandchild = std::stoi(readText(pidFile));
  runner->interrupt();
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  const auto* entry = runner->entry(job.id);
  EXPECT_EQ(entry->job.status, "interrupted");
  // The grace of 200 ms set above is printed as 0.2 seconds.
  const std::string killed = "[velmora-server] killed the worker: it did not stop within 0.2 seconds of the cancel";
  EXPECT_EQ(entry->log.back(), killed);
  EXPECT_NE(readText(fs::path(folders.output) / entry->job.name / "render.log").find(killed), std::string::npos);
  // Polled, because the grandchild can take a moment to disappear after the job has ended.
  EXPECT_TRUE(runUntil([&] { return server::WorkerProcess::dead(grandchild); }));
}

TEST_F(RunnerTest, TheMemoryGuardKillsTheWorkerUnderTheFloor) {
  config.memFloorGB = 8;
  // The probe reads this by reference, so the test can lower the memory while the job is running.
  bool low = false;
  probes.system = [&low]() -> std::optional<server::ProcessMemory::System> {
    // The floor is 8 * 1024 * 1024 = 8388608 KB. The probe first returns exactly that much
    // available memory, then 1 KB less.
    return server::ProcessMemory::System{int64_t(32) << 30, low ? int64_t(8388607) * 1024 : int64_t(8388608) * 1024};
  };
  make(fakeWorker("on_job() { echo rendering; }\n"));
  EXPECT_EQ(runner->memFloorKB(), 8388608);
  auto job = enqueueImage();
  // Exactly at the floor nothing happens.
  ASSERT_TRUE(runUntil([&] { return runner->entry(job.id) && !runner->entry(job.id)->log.empty(); }));
  // The condition is never true, so this simply keeps the loop turning for 100 ms and gives the
  // guard time to act wrongly.
  runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(runner->entry(job.id)->job.status, "running");
  low = true;
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  EXPECT_EQ(runner->entry(job.id)->job.status, "error");
  // 8388607 KB is just under 8 GB and is cut down to 7, so the message does not claim "8 GB under
  // the 8 GB floor".
  EXPECT_EQ(runner->entry(job.id)->job.error,
            "[memguard] MemAvailable 7 GB under the 8 GB floor: killed the worker");
  EXPECT_EQ(runner->entry(job.id)->log.back(),
            "[velmora-server] killed the worker: MemAvailable 7 GB under the 8 GB floor");
}

TEST_F(RunnerTest, AVanishedWorkerFailsTheJobAfterTheGrace) {
  bool gone = false;
  // Only the probe claims that the process is dead; the script is really still there. This reaches
  // the path where no exit is ever reported.
  probes.dead = [&gone](pid_t) { return gone; };
  make(fakeWorker("on_job() { echo rendering; }\n"));
  auto job = enqueueImage();
  ASSERT_TRUE(runUntil([&] { return runner->entry(job.id) && !runner->entry(job.id)->log.empty(); }));
  gone = true;
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  const auto* entry = runner->entry(job.id);
  // No real exit status was collected, so -1 takes its place, both here and in last_exit.
  EXPECT_EQ(entry->job.error, "the worker exited with status -1");
  EXPECT_EQ(entry->log.back(), "[velmora-server] the worker's process is gone; failing the job");
  EXPECT_EQ(runner->workerInfo().at("last_exit").asInt(), -1);
}

TEST_F(RunnerTest, AnIdleWorkerIsUnloadedAndFreeingNeedsAnIdleWorker) {
  config.unloadAfter = std::chrono::milliseconds(100);
  make(fakeWorker(kSucceeds));
  // The worker is started by the first job and not by make, so there is nothing to free yet.
  EXPECT_EQ(await(runner->freeMemory("memory freed")).kind, Runner::Freed::Kind::noWorker);
  auto job = enqueueImage();
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  // No further job comes, so the worker is stopped once it has been idle for the 100 ms of
  // unloadAfter.
  ASSERT_TRUE(runUntil([&] { return !runner->worker(); }));
  EXPECT_EQ(*runner->workerInfo().at("reason").asString(), "idle");
}

TEST_F(RunnerTest, FreeingMemoryStopsTheIdleWorkerAndReportsItsGroup) {
  probes.group = [](pid_t) -> std::optional<server::ProcessMemory::Group> {
    // The fields add up to 12345678901 bytes, reported below as 12.3: gigabytes here are 10^9
    // bytes, and units of 2^30 would give 11.5.
    return server::ProcessMemory::Group{12345678901 - 1000, 0, 1000};
  };
  make(fakeWorker(kSucceeds));
  auto job = enqueueImage();
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }));
  // Taken before the memory is freed, so that the process can still be asked afterwards whether it
  // was reaped.
  auto worker = runner->worker();
  ASSERT_TRUE(worker && worker->pgid());
  auto freed = await(runner->freeMemory("memory freed"));
  EXPECT_EQ(freed.kind, Runner::Freed::Kind::stopped);
  EXPECT_DOUBLE_EQ(freed.gb, 12.3);
  EXPECT_TRUE(worker->reaped());
  EXPECT_EQ(*runner->workerInfo().at("reason").asString(), "memory freed");
  EXPECT_EQ(*client.messages.back().get("type")->asString(), "status");
}
