// The job server runs an Ideogram 4 graph on the real worker (the installed copy of the program):
// /history reports success with image_1.png and /view serves its bytes.
#include <gtest/gtest.h>

#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/ServerSuite.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::http;

using Ideogram4Server = test::ServerSuite<test::InstalledIdeogram4>;

TEST_F(Ideogram4Server, AGraphRendersOnTheRealWorkerAndItsImageIsServed) {
  auto graph = [](const std::string& prompt) {
    const json inputs{{"prompt", prompt}, {"mode", "turbo"}, {"width", 256}, {"height", 256}, {"seed", 7}, {"batch", 1}};
    return test::savedImagesGraph("Ideogram4", inputs, "ideogram4-test");
  };
  // A plain-text prompt is refused at planning with the caption message.
  EXPECT_FALSE(http(server->port, "/prompt", graph("a red cube").dump()).has_value());

  const auto images = renderServed(graph(R"({"caption": "a red cube"})"));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].value("filename", ""), "image_1.png");
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
