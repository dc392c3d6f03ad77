// The job server runs an Ideogram 4 graph on the real worker (the installed copy of the program):
// /history reports success with image_1.png and /view serves its bytes.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/JobServer.hpp"

namespace velmora {
namespace {

using nlohmann::json;

TEST(Ideogram4Server, AGraphRendersOnTheRealWorkerAndItsImageIsServed) {
  if (!test::serverBinary()) GTEST_SKIP() << "velmora-server is not built";
  test::InstalledIdeogram4 installed;
  const test::JobServer server(installed);
  ASSERT_TRUE(server.up);

  auto graph = [](const std::string& prompt) {
    return json{{"prompt",
                 {{"1", {{"class_type", "Ideogram4"},
                         {"inputs", {{"prompt", prompt}, {"mode", "turbo"}, {"width", 256}, {"height", 256},
                                     {"seed", 7}, {"batch", 1}}}}},
                  {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
                {"client_id", "ideogram4-test"}}
        .dump();
  };
  // A plain-text prompt is refused at planning with the caption message.
  EXPECT_FALSE(test::http(server.port, "/prompt", graph("a red cube")).has_value());

  const auto queued = test::http(server.port, "/prompt", graph(R"({"caption": "a red cube"})"));
  ASSERT_TRUE(queued);
  const json entry = server.finished(json::parse(*queued)["prompt_id"]);
  ASSERT_EQ(entry["status"].value("status_str", ""), "success") << entry.dump();
  json image;
  for (const auto& [node, output] : entry["outputs"].items())
    for (const auto& item : output.value("images", json::array())) image = item;
  ASSERT_EQ(image.value("filename", ""), "image_1.png") << entry["outputs"].dump();
  const std::string subfolder = image.value("subfolder", "");
  const auto served = test::http(server.port, "/view?filename=image_1.png&type=output&subfolder=" + subfolder);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, support::readFile(server.data / "output" / subfolder / "image_1.png"));
}

}  // namespace
}  // namespace velmora
