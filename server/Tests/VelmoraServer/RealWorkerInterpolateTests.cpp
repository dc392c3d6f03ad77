/*
 * Sends a short clip through the real server and worker with an all-zero FILM model, and checks
 * the result in the three places a client meets it: the socket's messages, the history and the
 * file served over HTTP. The model and the clip go into the running server's data folder before
 * the job is queued, and the socket is followed until the job succeeds.
 */
#include <unistd.h>

#include "../ServerCore/SafetensorsFixture.hpp"
#include "Fixtures/FILMLayout.hpp"
#include "Fixtures/FakePrograms.hpp"
#include "ServerCore/InterpolatePlan.hpp"
#include "ServerHarness.hpp"

using namespace harness;
using server::JSONValue;

namespace {

// A FILM checkpoint of float16 zeros: every synthesised frame is black, which is all the
// server needs to see.
void writeZeroFILM(const std::filesystem::path& path) {
  std::vector<FixtureTensor> tensors;
  for (const auto& tensor : fixtures::filmLayout({})) tensors.push_back({tensor.name, "F16", tensor.shape, ""});
  std::filesystem::create_directories(path.parent_path());
  writeSafetensors(path.string(), tensors);
}

}  // namespace

TEST(RealWorkerInterpolate, AnInterpolateVideoGraphRendersThroughTheWorker) {
  if (::access(VELMORA_BIN, X_OK) != 0) GTEST_SKIP() << "velmora is not built at " << VELMORA_BIN;
  // One thread: tiny frames gain nothing from more, and waiting workers stall on a loaded machine.
  Server server({"--velmora", VELMORA_BIN}, {{"OMP_NUM_THREADS", "1"}});
  writeZeroFILM(server.data() / "models" / server::InterpolatePlan::file);
  // Placed in the input folder the way the agent places a job's inputs.
  fixtures::makeClip(server.data() / "input" / "clip.mp4", {.frames = 6, .audioSeconds = 0.25});

  Socket socket(server.port(), "/ws?clientId=film");
  // The first status message shows that the connection is up before the job goes in, so none of
  // the job's messages are missed.
  socket.readType("status");
  auto queued = post(server.port(), "/prompt", R"({"prompt": {
      "2": {"class_type": "InterpolateVideo", "inputs": {"video": "clip.mp4", "fps": 60}},
      "5": {"class_type": "SaveVideo", "inputs": {"video": ["2", 0]}}}, "client_id": "film"})");
  ASSERT_EQ(queued.status, 200) << queued.body;
  const std::string id = *queued.json().get("prompt_id")->asString();

  bool executing = false;
  int progress = 0;
  std::optional<JSONValue> executed;
  for (;;) {
    auto message = socket.read();
    const std::string type = *message.get("type")->asString();
    const JSONValue& data = *message.get("data");
    // The node may be null in an "executing" message, so it is checked before it is read.
    if (type == "executing" && data.get("node")->asString() && *data.get("node")->asString() == "2") executing = true;
    if (type == "progress") {
      // Progress may be reported only once node 2 has started.
      EXPECT_TRUE(executing);
      ++progress;
    }
    // Kept as a copy, since `message` is gone after each round of the loop.
    if (type == "executed") executed = data;
    // Ends the test at once; after an error the loop would go on waiting for a success that
    // doesn't come.
    ASSERT_NE(type, "execution_error") << message.dump();
    if (type == "execution_success") break;
  }
  EXPECT_TRUE(executing);
  EXPECT_GE(progress, 1);
  ASSERT_TRUE(executed);
  EXPECT_EQ(*executed->get("node")->asString(), "5");
  // The video is listed under "gifs", although it is an MP4.
  const JSONValue& gif = (*executed->get("output")->get("gifs")->asArray())[0];
  EXPECT_EQ(*gif.get("filename")->asString(), "render.mp4");
  EXPECT_EQ(*gif.get("type")->asString(), "output");
  EXPECT_EQ(*gif.get("format")->asString(), "video/h264-mp4");
  const std::string run = *gif.get("subfolder")->asString();
  EXPECT_FALSE(run.empty());

  auto history = get(server.port(), "/history/" + id).json();
  // The history must repeat what the socket announced, so a client that connects later finds the
  // same file.
  EXPECT_EQ(*history.get(id)->get("outputs")->get("5")->get("gifs"), *executed->get("output")->get("gifs"));
  auto view = get(server.port(), "/view?filename=render.mp4&type=output&subfolder=" + run);
  // /view only redirects; the file itself comes from the address in Location.
  ASSERT_EQ(view.status, 302);
  auto video = get(server.port(), view.header("Location"));
  EXPECT_EQ(video.status, 200);
  // A rough lower bound that rules out an empty file or a short error text.
  EXPECT_GT(video.body.size(), 1000u);
  socket.close();
  EXPECT_EQ(server.stop(SIGTERM).code, 0);
}
