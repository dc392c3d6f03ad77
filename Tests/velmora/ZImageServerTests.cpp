// The job server runs a Z-Image graph of two images on the real worker: the planner, the queue
// and the worker render them, /history reports both and /view serves their bytes.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/ServerSuite.hpp"
#include "velmora/ZImageFixture.hpp"

namespace velmora {
namespace {

using nlohmann::json;

using ZImageServer = test::ServerSuite<test::InstalledZImage>;

TEST_F(ZImageServer, AGraphOfTwoImagesRendersAndItsImagesAreServed) {
  const json graph{{"prompt",
                    {{"1", {{"class_type", "ZImage"},
                            {"inputs", {{"prompt", "a red cube"}, {"width", 256}, {"height", 256}, {"seed", 7},
                                        {"batch", 2}}}}},
                     {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
                   {"client_id", "zimage-test"}};
  const auto entry = server->render(graph);
  ASSERT_TRUE(entry);
  ASSERT_EQ((*entry)["status"].value("status_str", ""), "success") << entry->dump();
  const auto images = test::RunningServer::images(*entry);
  ASSERT_EQ(images.size(), 2u) << (*entry)["outputs"].dump();
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].value("filename", ""), "image_" + std::to_string(i + 1) + ".png");
    const auto served = server->view(images[i]);
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, support::readFile(output(images[i])));
  }
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
