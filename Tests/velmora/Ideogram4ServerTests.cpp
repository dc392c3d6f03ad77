// The job server runs an Ideogram 4 graph on the real worker (the installed copy of the program):
// /history reports success with image_1.png and /view serves its bytes.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/ServerRun.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http;

TEST(Ideogram4Server, AGraphRendersOnTheRealWorkerAndItsImageIsServed) {
  if (!test::serverBinary()) GTEST_SKIP() << "velmora-server is not built";
  test::InstalledIdeogram4 installed;
  const fs::path data = installed.dir / "data";
  test::RunningServer server(data, installed.models, installed.program);
  ASSERT_TRUE(server.up);
  const uint16_t port = server.port;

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
  EXPECT_FALSE(http(port, "/prompt", graph("a red cube")).has_value());

  const auto queued = http(port, "/prompt", graph(R"({"caption": "a red cube"})"));
  ASSERT_TRUE(queued);
  const std::string id = json::parse(*queued)["prompt_id"];
  const json entry = server.finished(id);
  ASSERT_EQ(entry["status"].value("status_str", ""), "success") << entry.dump();
  json image;
  for (const auto& [node, output] : entry["outputs"].items())
    for (const auto& item : output.value("images", json::array())) image = item;
  ASSERT_EQ(image.value("filename", ""), "image_1.png") << entry["outputs"].dump();
  const std::string subfolder = image.value("subfolder", "");
  const auto served = http(port, "/view?filename=image_1.png&type=output&subfolder=" + subfolder);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, support::readFile(data / "output" / subfolder / "image_1.png"));
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace velmora
