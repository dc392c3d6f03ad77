// The job server runs a Z-Image graph of two images on the real worker: the planner, the queue
// and the worker render them, /history reports both and /view serves their bytes.
#include <gtest/gtest.h>

#include "velmora/ServerSuite.hpp"
#include "velmora/ZImageFixture.hpp"

namespace velmora {
namespace {

using nlohmann::json;

using ZImageServer = test::ServerSuite<test::InstalledZImage>;

TEST_F(ZImageServer, AGraphOfTwoImagesRendersAndItsImagesAreServed) {
  const json inputs{{"prompt", "a red cube"}, {"width", 256}, {"height", 256}, {"seed", 7}, {"batch", 2}};
  const auto images = renderServed(test::savedImagesGraph("ZImage", inputs, "zimage-test"));
  ASSERT_EQ(images.size(), 2u);
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].value("filename", ""), "image_" + std::to_string(i + 1) + ".png");
  }
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
