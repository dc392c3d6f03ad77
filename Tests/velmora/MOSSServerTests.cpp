// The job server runs a MOSS Image graph on the real worker: planner, queue and worker, then
// /history reports success with both images and /view serves them.
#include <gtest/gtest.h>

#include "velmora/MOSSFixture.hpp"
#include "velmora/ServerSuite.hpp"

namespace velmora {
namespace {

using nlohmann::json;

using MOSSServer = test::ServerSuite<test::InstalledMOSS>;

TEST_F(MOSSServer, AGraphRendersOnTheRealWorkerAndItsImagesAreServed) {
  const json inputs{{"prompt", "a red cube"}, {"negative", "blurry"}, {"checkpoint", "base"}, {"mode", "fast"},
                    {"width", 256},        {"height", 256},       {"seed", 7},              {"batch", 2}};
  EXPECT_EQ(renderServed(test::savedImagesGraph("MOSSImage", inputs, "moss-test")).size(), 2u);
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
