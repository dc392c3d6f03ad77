// The job server runs an H3 video graph on the real worker (the installed copy of the program):
// the planner's and runner's options reach the render, /ws carries its stages, progress and
// previews, /history lists render.mp4 and /view serves it, and the raw frames are gone.
#include <gtest/gtest.h>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ImageFixtures.hpp"
#include "Fixtures/Model/TinyFILM.hpp"
#include "H3/WAV.hpp"
#include "Support/AtomicFile.hpp"
#include "velmora/H3RenderFixture.hpp"
#include "velmora/PAN2Fixture.hpp"
#include "velmora/ServerSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The inputs folder holds a reference picture and a voice (and later a guide clip); FILM sits at its default path.
struct H3Server : test::ServerSuite<test::InstalledH3> {
  fixtures::ScopedEnvironment home;  // the worker's prompt cache stays in the test's folder
  void beforeStart() override {
    home.set("HOME", (installed->dir / "home").string());
    fs::create_directories(data / "input");
    fixtures::testPicture(64, 64).writePNG((data / "input/ref.png").string());
    h3::WAV::write(at::sin(at::arange(16000, at::kFloat) * 0.05).repeat({2, 1}) * 0.3, 16000,
                   data / "input/voice.wav");
    fs::create_directories(installed->models / "frame_interpolation");
    fixtures::TinyFILM().write(installed->models / "frame_interpolation/film_net_fp16.safetensors");
  }
  static json graph(json more = json::object()) {
    json inputs{{"prompt", "a red fox"}, {"workflow", "corvane-h3"}, {"width", 64}, {"height", 64},
                {"length", 5},           {"steps", 2},             {"seed", 1},
                {"refine_width", 0},     {"refine_height", 0}};  // as the editor sends them: twice the size
    json prompt{{"2", {{"class_type", "SaveVideo"}, {"inputs", {{"video", {"1", 0}}}}}}};
    for (auto& [key, value] : more.items()) {
      if (key.rfind("node:", 0) == 0) {
        prompt[key.substr(5)] = value;
      } else {
        inputs[key] = value;
      }
    }
    prompt["1"] = {{"class_type", "H3"}, {"inputs", inputs}};
    return {{"prompt", prompt}, {"client_id", "h3-test"}};
  }
  static json video(const json& entry) {
    json found;
    for (const auto& [node, saved] : entry["outputs"].items())
      for (const auto& item : saved.value("gifs", json::array())) found = item;
    return found;
  }
  // The job's command line, in its folder (a refined clip sits one below it).
  std::string command(const json& item) const {
    fs::path folder = output(item).parent_path();
    if (folder.filename() == "refined") folder = folder.parent_path();
    return support::readFile(folder / "command.txt");
  }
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

  // A step count the sampler cannot take passes the planner and fails the job in the worker, named,
  // before any model loads.
  const auto refused = server->render(H3Server::graph({{"steps", 4294967299}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"].value("status_str", ""), "error") << refused->dump();
  EXPECT_NE(refused->dump().find("--steps 4294967299: the sampler takes 1 to 10000 steps"), std::string::npos)
      << refused->dump();
  EXPECT_TRUE(server->stop());
}

TEST_F(H3Server, ReferencesRefineSixtyFpsFollowUpsAndGuidesRenderThroughTheRealWorker) {
  const auto entry = server->render(graph({{"image_1", {"3", 0}},
                                           {"audio_1", {"4", 0}},
                                           {"refine", true},
                                           {"fps_60", true},
                                           {"node:3", {{"class_type", "ReferenceImage"}, {"inputs", {{"image", "ref.png"}}}}},
                                           {"node:4", {{"class_type", "ReferenceAudio"}, {"inputs", {{"audio", "voice.wav"}}}}}}));
  ASSERT_TRUE(entry);
  ASSERT_EQ((*entry)["status"].value("status_str", ""), "success") << entry->dump();
  const json refined = video(*entry);
  EXPECT_NE(refined.value("subfolder", "").find("refined"), std::string::npos) << refined.dump();
  const auto streams = test::probeStreams(output(refined))["streams"];
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0]["width"], 128);
  EXPECT_EQ(streams[0]["r_frame_rate"], "60/1");
  for (const char* part : {"'--ref' ", "'--ref-audio' ", "'--refine'", "'--fps' '60'"})
    EXPECT_NE(command(refined).find(part), std::string::npos) << part << " in " << command(refined);

  // A plain render, then its refine and its 60 fps clip as follow-ups.
  const auto plain = server->render(graph());
  ASSERT_TRUE(plain);
  const std::string id = (*plain)["prompt"][1];
  for (const auto& [ask, option] : {std::pair{"refine", "'--base-latents' "}, std::pair{"fps60", "'--interpolate-from' "}}) {
    const auto queued = test::http(server->port, "/api/jobs/" + id + "/followup", json{{ask, true}}.dump());
    ASSERT_TRUE(queued) << ask;
    const json job = json::parse(*queued);
    const std::string next = job.contains("job") ? job["job"].value("id", "") : job.value("id", "");
    const json done = server->finished(next);
    ASSERT_EQ(done["status"].value("status_str", ""), "success") << ask << ": " << done.dump() << *queued;
    EXPECT_NE(command(video(done)).find(option), std::string::npos) << command(video(done));
  }

  // The plain clip's last five frames and their sound open a 22-frame render.
  fs::copy_file(output(video(*plain)), data / "input/guide.mp4");
  const auto guided = server->render(graph(
      {{"length", 22},
       {"guide", {"5", 0}},
       {"node:5", {{"class_type", "GuideVideo"}, {"inputs", {{"video", "guide.mp4"}, {"frames", 5}, {"audio", true}}}}}}));
  ASSERT_TRUE(guided);
  ASSERT_EQ((*guided)["status"].value("status_str", ""), "success") << guided->dump();
  EXPECT_NE(command(video(*guided)).find("'--guide-frames' '5' '--guide-audio'"), std::string::npos)
      << command(video(*guided));
  EXPECT_EQ(test::probeStreams(output(video(*guided)))["streams"][0]["nb_read_frames"], "22");
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
