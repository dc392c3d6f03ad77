// The job server runs PAN 2 graphs on the real worker (the installed copy of the program):
// /history lists render.mp4 under "gifs" and /view serves the five-frame file; a FrameImage
// first frame reaches the render as --image.
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/ImageFixtures.hpp"
#include "Support/AtomicFile.hpp"
#include "velmora/PAN2Fixture.hpp"
#include "velmora/ServerSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json graph(bool firstFrame) {
  json inputs{{"prompt", "a red fox"}, {"negative", ""}, {"width", 256}, {"height", 256}, {"length", 5},
              {"steps", 2}, {"cfg", 2.5}, {"seed", 1}};
  json prompt{{"1", {{"class_type", "PAN2"}, {"inputs", inputs}}},
              {"2", {{"class_type", "SaveVideo"}, {"inputs", {{"video", {"1", 0}}}}}}};
  if (firstFrame) {
    prompt["1"]["inputs"]["first_frame"] = {"3", 0};
    prompt["3"] = {{"class_type", "FrameImage"}, {"inputs", {{"image", "first.png"}}}};
  }
  return {{"prompt", prompt}, {"client_id", "pan2-test"}};
}

// The input folder holds the first frame "first.png".
struct PAN2Server : test::ServerSuite<test::InstalledPAN2> {
  void beforeStart() override {
    fs::create_directories(data / "input");
    fixtures::testPicture(64, 48).writePNG((data / "input/first.png").string());
  }
};

TEST_F(PAN2Server, AGraphRendersOnTheRealWorkerAndItsVideoIsServed) {
  for (bool firstFrame : {false, true}) {
    const auto videos = renderServed(graph(firstFrame), "gifs");
    ASSERT_EQ(videos.size(), 1u);
    ASSERT_EQ(videos[0].value("filename", ""), "render.mp4");
    const fs::path file = output(videos[0]);
    EXPECT_EQ(test::probeStreams(file)["streams"][0]["nb_read_frames"], "5");
    const std::string command = support::readFile(file.parent_path() / "command.txt");
    EXPECT_EQ(command.find("--image") != std::string::npos, firstFrame) << command;
  }
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
