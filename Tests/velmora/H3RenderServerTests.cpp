// The job server runs an H3 video graph on the real worker (the installed copy of the program):
// the planner's and runner's options reach the render, /ws carries its stages, progress and
// previews, /history lists render.mp4 and /view serves it, and the raw frames are gone.
#include <gtest/gtest.h>

#include "Fixtures/FakePrograms.hpp"
#include "Support/AtomicFile.hpp"
#include "velmora/H3RenderFixture.hpp"
#include "velmora/PAN2Fixture.hpp"
#include "velmora/ServerSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct H3Server : test::ServerSuite<test::InstalledH3> {
  fixtures::ScopedEnvironment home;  // the worker's prompt cache stays in the test's folder
  void beforeStart() override { home.set("HOME", (installed->dir / "home").string()); }
};

TEST_F(H3Server, AVideoGraphRendersOnTheRealWorkerWithItsProgressAndIsServed) {
  const json inputs{{"prompt", "a red fox"}, {"workflow", "corvane-h3"}, {"width", 64}, {"height", 64},
                    {"length", 5},           {"steps", 3},             {"seed", 1}};
  const json graph{{"prompt",
                    {{"1", {{"class_type", "H3"}, {"inputs", inputs}}},
                     {"2", {{"class_type", "SaveVideo"}, {"inputs", {{"video", {"1", 0}}}}}}}},
                   {"client_id", "h3-test"},
                   {"extra_data", {{"velmora_preview", true}}}};
  test::ServerSocket socket(server->port, "h3-test");
  const auto queued = test::http(server->port, "/prompt", graph.dump());
  ASSERT_TRUE(queued);
  const std::string id = json::parse(*queued)["prompt_id"];
  std::vector<std::string> types;
  json executed;
  while (auto message = socket.read()) {
    const std::string type = message->value("type", "");
    if (type == "status" || type == "velmora.log" || type == "velmora.models" || type == "executing") continue;
    if (types.empty() || types.back() != type) types.push_back(type);
    if (type == "executed") executed = (*message)["data"];
    if (type == "execution_success" || type == "execution_error") break;
  }
  // In order, with the three steps' progress and the two previews among them.
  size_t at = 0;
  for (const char* type : {"execution_start", "velmora.stage", "progress", "velmora.preview", "progress",
                           "velmora.preview", "progress", "executed", "execution_success"}) {
    while (at < types.size() && types[at] != type) ++at;
    ASSERT_LT(at, types.size()) << type << " missing in order: " << testing::PrintToString(types);
    ++at;
  }
  const json entry = server->finished(id);
  ASSERT_EQ(entry["status"].value("status_str", ""), "success") << entry.dump();
  json video;
  for (const auto& [node, saved] : entry["outputs"].items())
    for (const auto& item : saved.value("gifs", json::array())) video = item;
  ASSERT_EQ(video.value("filename", ""), "render.mp4") << entry["outputs"].dump();
  EXPECT_NE(executed.dump().find("render.mp4"), std::string::npos) << executed.dump();
  const fs::path file = output(video);
  const auto served = server->view(video);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, support::readFile(file));
  EXPECT_EQ(test::probeStreams(file)["streams"][0]["nb_read_frames"], "5");
  EXPECT_FALSE(fs::exists(file.parent_path() / "video.u8"));
  const std::string command = support::readFile(file.parent_path() / "command.txt");
  for (const char* part : {"'--prompt' 'a red fox'", "'--steps' '3'", "'--unet' ", "'--clip' ",
                           "'--storage' 'int8' '--keep-raw' 'off' '--preview-dir' ", "'--out' "}) {
    EXPECT_NE(command.find(part), std::string::npos) << part << " in " << command;
  }
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
