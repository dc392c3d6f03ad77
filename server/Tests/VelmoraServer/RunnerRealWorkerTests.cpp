#include <unistd.h>

#include "RunnerFixture.hpp"
#include "Support/Subprocess.hpp"

using namespace runnertest;

namespace {

// The built program serves the worker protocol when it greets an empty input with "ready".
bool realWorkerAvailable() {
  if (::access(VELMORA_BIN, X_OK) != 0) return false;
  support::SpawnOptions options;
  options.argv = {VELMORA_BIN, "worker", "--floor-gb", "0"};
  auto result = support::runProcess(options, "", std::chrono::milliseconds(30000));
  return result.out.find("@velmora {") != std::string::npos && result.out.find("\"ready\"") != std::string::npos;
}

}  // namespace

TEST_F(RunnerTest, TheRealWorkerReportsReadyAndFailsAJobWithoutItsModels) {
  if (!realWorkerAvailable()) GTEST_SKIP() << "no velmora with a worker mode at " << VELMORA_BIN;
  config.workerArgs = {"--floor-gb", "0"};
  make(VELMORA_BIN);
  auto job = enqueueImage();
  ASSERT_TRUE(runUntil([&] { return jobEnded(job.id); }, std::chrono::seconds(60)));
  const auto& record = runner->entry(job.id)->job;
  EXPECT_EQ(record.status, "error");
  ASSERT_TRUE(record.error);
  // The worker answered with its own "failed" event: it is still there, idle, and ready again.
  EXPECT_EQ(record.error->find("the worker exited"), std::string::npos) << *record.error;
  ASSERT_TRUE(runner->worker());
  EXPECT_EQ(*runner->workerInfo().at("state").asString(), "idle");
  EXPECT_TRUE(runner->workerInfo().at("version").asString());
  EXPECT_EQ(runner->worker()->pgid(), runner->worker()->pid());
  EXPECT_EQ(client.types().back(), "executing");
}
