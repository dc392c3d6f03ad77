// The job server runs an Ideogram 4 graph on the real worker (the installed copy of the program):
// /history reports success with image_1.png and /view serves its bytes.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/ServerSuite.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::http;

using Ideogram4Server = test::ServerSuite<test::InstalledIdeogram4>;

TEST_F(Ideogram4Server, AGraphRendersOnTheRealWorkerAndItsImageIsServed) {
  auto graph = [](const std::string& prompt) {
    return json{{"prompt",
                 {{"1", {{"class_type", "Ideogram4"},
                         {"inputs", {{"prompt", prompt}, {"mode", "turbo"}, {"width", 256}, {"height", 256},
                                     {"seed", 7}, {"batch", 1}}}}},
                  {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
                {"client_id", "ideogram4-test"}};
  };
  // A plain-text prompt is refused at planning with the caption message.
  EXPECT_FALSE(http(server->port, "/prompt", graph("a red cube").dump()).has_value());

  const auto entry = server->render(graph(R"({"caption": "a red cube"})"));
  ASSERT_TRUE(entry);
  ASSERT_EQ((*entry)["status"].value("status_str", ""), "success") << entry->dump();
  json image;
  for (const auto& [node, saved] : (*entry)["outputs"].items())
    for (const auto& item : saved.value("images", json::array())) image = item;
  ASSERT_EQ(image.value("filename", ""), "image_1.png") << (*entry)["outputs"].dump();
  const auto served = server->view(image);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, support::readFile(output(image)));
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
