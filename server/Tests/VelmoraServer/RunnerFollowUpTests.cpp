/*
 * Asks a Runner for follow-up and retry jobs based on H3 jobs that were already on disk when it
 * started. The fixture saves one failed and one successful record, restores them into a paused
 * runner, and the tests then inspect the new record that was queued: its number, title, prompt
 * inputs and plan. Because the queue stays paused, a queued job remains pending and its worker is
 * not needed.
 */
#include "RunnerFixture.hpp"

using namespace runnertest;
namespace fs = std::filesystem;

namespace {

server::PromptNode node(std::string type, JSONValue::Object inputs) {
  server::PromptNode n;
  n.classType = std::move(type);
  n.inputs = std::move(inputs);
  return n;
}

// A finished H3 video job: node 5 saved by node 9, with its render in the run folder.
server::JobRecord h3Record(int64_t number, const std::string& status, std::optional<std::string> title = {}) {
  server::Prompt prompt = {
      {"5", node("H3", {{"prompt", "a fox"}, {"width", 544}, {"height", 960}, {"length", 124}, {"seed", 1},
                        {"workflow", "corvane-h3"}, {"steps", 10}, {"refine_width", 1088}, {"refine_height", 1920}})},
      {"9", node("SaveVideo", {{"video", JSONValue::array({"5", 0})}})}};
  server::H3Plan plan;
  plan.command = "h3";
  plan.h3 = "5";
  plan.outputs = {{"9", "", "video"}};
  // The number must be a single digit, so that the first group of the id has eight characters: 4
  // gives "00000004-0000-...", and the name below ends in "00000004".
  std::string id = "0000000" + std::to_string(number) + "-0000-4000-8000-000000000000";
  auto record = server::JobRecord::make(id, number, server::Clock::now(), prompt, plan, std::move(title));
  record.name = "20260101-000000-" + id.substr(0, 8);
  record.status = status;
  record.started = record.created;
  record.finished = record.created;
  return record;
}

class RunnerFollowUpTest : public RunnerTest {
 protected:
  void SetUp() override {
    server::JobStore store(folders.output);
    // The order fixes the indexes the tests use: ids[0] is the failed job 3, ids[1] the successful
    // job 4. Both must be saved before restore() reads the folder.
    for (auto record : {h3Record(3, "error"), h3Record(4, "success", "Sunset")}) {
      fs::create_directories(store.dir(record));
      store.save(record);
      ids.push_back(record.id);
      dirs.push_back(store.dir(record));
    }
    make("/bin/false");
    runner->restore();
    runner->setPaused(true);
  }
  std::vector<std::string> ids;
  std::vector<std::string> dirs;
};

}  // namespace

TEST_F(RunnerFollowUpTest, SixtyFpsInterpolatesTheRunFolder) {
  EXPECT_EQ(runner->followUp(ids[1], false, true).message, "its video is gone");
  // The run folder held only the record until now, which is why the request above was refused. The
  // same request passes once the video exists.
  std::ofstream(dirs[1] + "/render.mp4") << "mp4";
  auto result = runner->followUp(ids[1], false, true);
  ASSERT_EQ(result.kind, Runner::FollowUp::Kind::queued) << result.message;
  const auto& job = *result.job;
  // Numbering goes on from the highest restored job, 4.
  EXPECT_EQ(job.number, 5);
  EXPECT_EQ(job.title, "Sunset \u00b7 60 fps");
  EXPECT_EQ(job.prompt.at("5").input("fps_60")->asBool(), true);
  EXPECT_EQ(job.plan.followUp, (std::vector<std::string>{"--interpolate-from", dirs[1]}));
  EXPECT_EQ(runner->pending().back().id, job.id);
  // The finished job itself is unchanged.
  EXPECT_EQ(runner->entry(ids[1])->job.status, "success");
}

TEST_F(RunnerFollowUpTest, RefineAndSixtyFpsStartFromTheBaseLatents) {
  EXPECT_EQ(runner->followUp(ids[1], true, true).message,
            "its base latents are gone (they're kept on scratch disk until it's cleared)");
  std::ofstream(dirs[1] + "/latents.safetensors") << "x";
  auto result = runner->followUp(ids[1], true, true);
  ASSERT_EQ(result.kind, Runner::FollowUp::Kind::queued)
      << (result.error ? JSONValue(result.error->nodeErrors().begin()->second.front()).dump() : result.message);
  EXPECT_EQ(result.job->title, "Sunset \u00b7 refine + 60 fps");
  EXPECT_EQ(result.job->plan.followUp, (std::vector<std::string>{"--base-latents", dirs[1] + "/latents.safetensors"}));
  EXPECT_EQ(result.job->prompt.at("5").input("refine")->asBool(), true);
  EXPECT_EQ(result.job->prompt.at("5").input("fps_60")->asBool(), true);
  // With the latents file in the run folder, the finished job's own parameters now report it.
  EXPECT_TRUE(*runner->apiJob(ids[1])->get("params")->get("latents")->asBool());
}

TEST_F(RunnerFollowUpTest, RetryQueuesTheSamePromptAgain) {
  EXPECT_EQ(runner->retry(ids[1]).kind, Runner::Retry::Kind::notFinished);
  auto result = runner->retry(ids[0]);
  ASSERT_EQ(result.kind, Runner::Retry::Kind::queued);
  EXPECT_EQ(result.job->number, 5);
  EXPECT_NE(result.job->id, ids[0]);
  EXPECT_EQ(result.job->prompt, runner->entry(ids[0])->job.prompt);
  EXPECT_EQ(result.job->plan.command, "h3");
  EXPECT_FALSE(result.job->clientId);
  auto params = *runner->apiJob(result.job->id)->get("params");
  // The length of 124 set in h3Record is shown as 5.2 seconds.
  EXPECT_EQ(params.get("seconds")->asNumber(), 5.2);
  EXPECT_EQ(*params.get("workflow")->asString(), "corvane-h3");
}
