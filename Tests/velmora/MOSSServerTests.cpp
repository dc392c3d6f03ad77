// The job server runs a MOSS Image graph on the real worker: planner, queue and worker, then
// /history reports success with both images and /view serves them.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/MOSSFixture.hpp"
#include "velmora/ServerRun.hpp"

namespace velmora {
namespace {

using nlohmann::json;

TEST(MOSSServer, AGraphRendersOnTheRealWorkerAndItsImagesAreServed) {
  if (!test::serverBinary()) GTEST_SKIP() << "velmora-server is not built";
  test::InstalledMOSS installed;
  const auto data = installed.dir / "data";
  test::RunningServer server(data, installed.models, installed.program);
  ASSERT_TRUE(server.up);
  const json graph{{"prompt",
                    {{"1", {{"class_type", "MOSSImage"},
                            {"inputs", {{"prompt", "a red cube"}, {"negative", "blurry"}, {"checkpoint", "base"},
                                        {"mode", "fast"}, {"width", 256}, {"height", 256}, {"seed", 7},
                                        {"batch", 2}}}}},
                     {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
                   {"client_id", "moss-test"}};
  const auto queued = test::http(server.port, "/prompt", graph.dump());
  ASSERT_TRUE(queued);
  const json entry = server.finished(json::parse(*queued)["prompt_id"]);
  ASSERT_EQ(entry["status"].value("status_str", ""), "success") << entry.dump();
  const auto images = test::RunningServer::images(entry);
  ASSERT_EQ(images.size(), 2u) << entry["outputs"].dump();
  for (const auto& image : images) {
    const std::string name = image.value("filename", ""), subfolder = image.value("subfolder", "");
    const auto served = test::http(server.port, "/view?filename=" + name + "&type=output&subfolder=" + subfolder);
    ASSERT_TRUE(served) << name;
    EXPECT_EQ(*served, support::readFile(data / "output" / subfolder / name));
  }
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace velmora
