// The job server runs a QwenImage graph whose image_1 is a ReferenceImage of a picture in the
// input folder: the edit renders on the real worker, /history reports success and /view serves
// the RGBA PNG.
#include <gtest/gtest.h>

#include "velmora/QwenImageFixture.hpp"
#include "velmora/ServerSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct QwenImageServer : test::ServerSuite<test::InstalledQwenImage> {
  void beforeStart() override {
    fs::create_directories(data / "input");
    test::writePicture(data / "input/cat.png", 300, 260);
  }
};

TEST_F(QwenImageServer, AnEditGraphRendersOnTheRealWorkerAndItsRGBAImageIsServed) {
  const json graph{{"prompt",
                    {{"1", {{"class_type", "ReferenceImage"}, {"inputs", {{"image", "cat.png"}}}}},
                     {"2", {{"class_type", "QwenImage"},
                            {"inputs", {{"prompt", "make <image1> blue"}, {"mode", "turbo"}, {"width", 256},
                                        {"height", 256}, {"seed", 7}, {"batch", 1}, {"image_1", {"1", 0}}}}}},
                     {"3", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"2", 0}}}}}}}},
                   {"client_id", "qwen-image-test"}};
  const auto images = renderServed(graph);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].value("filename", ""), "image_1.png");
  EXPECT_EQ(core::RGBImage::loadRGBA(output(images[0]).string()).size(), 256u * 256 * 4);
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
