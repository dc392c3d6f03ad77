#include <gtest/gtest.h>

#include "cleanup.hpp"
#include "comfy.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "stitch.hpp"

using namespace agent;
using nlohmann::json;

TEST(Comfy, StripInputFilesEmptiesUploadListsAndDefaults) {
  auto catalogue = json::parse(R"({
    "ReferenceImage": {"input": {"required": {"image": [["a.png", "b.png"], {"default": "a.png", "image_upload": true}]}}},
    "GuideVideo": {"input": {"required": {"video": [["v.mp4"]]}}},
    "FrameImage": {"input": "not an object"},
    "Other": {"input": {"required": {"image": [["keep.png"]]}}}
  })");
  comfy::strip_input_files(catalogue);
  EXPECT_EQ(catalogue["ReferenceImage"]["input"]["required"]["image"], json::parse(R"([[], {"image_upload": true}])"));
  EXPECT_EQ(catalogue["GuideVideo"]["input"]["required"]["video"], json::parse("[[]]"));
  EXPECT_EQ(catalogue["FrameImage"]["input"], "not an object");
  EXPECT_EQ(catalogue["Other"]["input"]["required"]["image"], json::parse(R"([["keep.png"]])"));
  EXPECT_FALSE(catalogue.contains("GuideImage"));
}

TEST(Comfy, ClassesVersionAndToken) {
  fakes::FakeBackend local;
  std::string auth;
  local.on_http([&](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    if (target == "/object_info") return {200, R"({"b":{},"TrevikX":{},"a":{}})"};
    if (target == "/system_stats") return {200, R"({"system":{}})"};
    return {404, ""};
  });
  auto client = comfy::ComfyClient::make(local.url() + "/");
  EXPECT_EQ(client.base(), local.url());
  EXPECT_EQ(client.object_info_classes(), (std::vector<std::string>{"TrevikX", "a", "b"}));
  try {
    client.version();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "no system.comfyui_version in /system_stats");
  }
  fakes::TempDir dir;
  auto file = dir.write("VERSION", " 1.4.2\n");
  EXPECT_EQ(comfy::ComfyClient::with_velmora(client, file).version(), "velmora 1.4.2");
  EXPECT_THROW(comfy::ComfyClient::with_server_token(client, std::string("a\nb")), std::exception);
  EXPECT_NO_THROW(comfy::ComfyClient::with_server_token(client, std::string("abc")));
}

TEST(Stitch, WithStitchAddsTheClassOnceWhenTheToolsArePresent) {
  using V = std::vector<std::string>;
  EXPECT_EQ(stitch::with_stitch({"b", "a"}, true), (V{"TrevikStitch", "a", "b"}));
  EXPECT_EQ(stitch::with_stitch({"b", "TrevikStitch", "a"}, true), (V{"b", "TrevikStitch", "a"}));
  EXPECT_EQ(stitch::with_stitch({"b", "a"}, false), (V{"b", "a"}));
}

TEST(Cleanup, SweepsOnlyPlacedInputsAndEverythingInOutputs) {
  EXPECT_TRUE(cleanup::is_placed_media("abcdefghij0123456789-ref-image-0.png"));
  EXPECT_TRUE(cleanup::is_placed_media("abcdefghij0123456789-reel.mp4"));
  EXPECT_FALSE(cleanup::is_placed_media("short-ref-0.png"));
  EXPECT_FALSE(cleanup::is_placed_media("abcdefghij0123456789--0.png"));
  EXPECT_FALSE(cleanup::is_placed_media("abcdefghij0123456789-ref-x.png"));
  EXPECT_FALSE(cleanup::is_placed_media("user upload.png"));
  fakes::TempDir dir;
  dir.write("input/abcdefghij0123456789-ref-3.png", "x");
  dir.write("input/mine.png", "x");
  dir.write("input/sub/abcdefghij0123456789-ref-3.png", "x");
  dir.write("output/run1/image_1.png", "x");
  dir.write("output/record.json", "x");
  cleanup::sweep_inputs(dir.path / "input");
  cleanup::sweep_outputs(dir.path / "output");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "input/abcdefghij0123456789-ref-3.png"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "input/mine.png"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "input/sub/abcdefghij0123456789-ref-3.png"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path / "output"));
}
