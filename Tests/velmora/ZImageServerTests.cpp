// The job server runs a Z-Image graph of two images on the real worker: the planner, the queue
// and the worker render them, /history reports both and /view serves their bytes.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/ServerRun.hpp"
#include "velmora/ZImageFixture.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::http;

TEST(ZImageServer, AGraphOfTwoImagesRendersAndItsImagesAreServed) {
  if (!test::serverBinary()) GTEST_SKIP() << "velmora-server is not built";
  test::InstalledZImage installed;
  const auto data = installed.dir / "data";
  test::RunningServer server(data, installed.models, installed.program);
  ASSERT_TRUE(server.up);
  const json graph{{"prompt",
                    {{"1", {{"class_type", "ZImage"},
                            {"inputs", {{"prompt", "a red cube"}, {"width", 256}, {"height", 256}, {"seed", 7},
                                        {"batch", 2}}}}},
                     {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
                   {"client_id", "zimage-test"}};
  const auto queued = http(server.port, "/prompt", graph.dump());
  ASSERT_TRUE(queued);
  const json entry = server.finished(json::parse(*queued)["prompt_id"]);
  ASSERT_EQ(entry["status"].value("status_str", ""), "success") << entry.dump();
  const auto images = test::RunningServer::images(entry);
  ASSERT_EQ(images.size(), 2u) << entry["outputs"].dump();
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string name = "image_" + std::to_string(i + 1) + ".png";
    EXPECT_EQ(images[i].value("filename", ""), name);
    const std::string subfolder = images[i].value("subfolder", "");
    const auto served = http(server.port, "/view?filename=" + name + "&type=output&subfolder=" + subfolder);
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, support::readFile(data / "output" / subfolder / name));
  }
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace velmora
