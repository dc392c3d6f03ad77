// The job server runs a MOSS Image graph on the real worker: planner, queue and worker, then
// /history reports success with both images and /view serves them.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/MOSSFixture.hpp"
#include "velmora/ServerSuite.hpp"

namespace velmora {
namespace {

using nlohmann::json;

using MOSSServer = test::ServerSuite<test::InstalledMOSS>;

TEST_F(MOSSServer, AGraphRendersOnTheRealWorkerAndItsImagesAreServed) {
  const json graph{{"prompt",
                    {{"1", {{"class_type", "MOSSImage"},
                            {"inputs", {{"prompt", "a red cube"}, {"negative", "blurry"}, {"checkpoint", "base"},
                                        {"mode", "fast"}, {"width", 256}, {"height", 256}, {"seed", 7},
                                        {"batch", 2}}}}},
                     {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
                   {"client_id", "moss-test"}};
  const auto entry = server->render(graph);
  ASSERT_TRUE(entry);
  ASSERT_EQ((*entry)["status"].value("status_str", ""), "success") << entry->dump();
  const auto images = test::RunningServer::images(*entry);
  ASSERT_EQ(images.size(), 2u) << (*entry)["outputs"].dump();
  for (const auto& image : images) {
    const auto served = server->view(image);
    ASSERT_TRUE(served) << image.value("filename", "");
    EXPECT_EQ(*served, support::readFile(output(image)));
  }
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
