// The job server runs a QwenImage graph whose image_1 is a ReferenceImage of a picture in the
// input folder: the edit renders on the real worker, /history reports success and /view serves
// the RGBA PNG.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/QwenImageFixture.hpp"
#include "velmora/ServerRun.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http;

TEST(QwenImageServer, AnEditGraphRendersOnTheRealWorkerAndItsRGBAImageIsServed) {
  if (!test::serverBinary()) GTEST_SKIP() << "velmora-server is not built";
  test::InstalledQwenImage installed;
  const fs::path data = installed.dir / "data";
  fs::create_directories(data / "input");
  test::writePicture(data / "input/cat.png", 300, 260);
  test::RunningServer server(data, installed.models, installed.program);
  ASSERT_TRUE(server.up);
  const json graph{{"prompt",
                    {{"1", {{"class_type", "ReferenceImage"}, {"inputs", {{"image", "cat.png"}}}}},
                     {"2", {{"class_type", "QwenImage"},
                            {"inputs", {{"prompt", "make <image1> blue"}, {"mode", "turbo"}, {"width", 256},
                                        {"height", 256}, {"seed", 7}, {"batch", 1}, {"image_1", {"1", 0}}}}}},
                     {"3", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"2", 0}}}}}}}},
                   {"client_id", "qwen-image-test"}};
  const auto queued = http(server.port, "/prompt", graph.dump());
  ASSERT_TRUE(queued);
  const std::string id = json::parse(*queued)["prompt_id"];
  const json entry = server.finished(id);
  ASSERT_EQ(entry["status"].value("status_str", ""), "success") << entry.dump();
  const auto images = test::RunningServer::images(entry);
  ASSERT_EQ(images.size(), 1u) << entry["outputs"].dump();
  const std::string name = images[0].value("filename", ""), subfolder = images[0].value("subfolder", "");
  EXPECT_EQ(name, "image_1.png");
  const auto served = http(server.port, "/view?filename=" + name + "&type=output&subfolder=" + subfolder);
  ASSERT_TRUE(served);
  const fs::path file = data / "output" / subfolder / name;
  EXPECT_EQ(*served, support::readFile(file));
  EXPECT_EQ(core::RGBImage::loadRGBA(file.string()).size(), 256u * 256 * 4);
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace velmora
