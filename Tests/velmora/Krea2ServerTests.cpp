// The job server runs a Krea2 + SaveImage graph on the real worker: /history reports success
// with both images and /view serves their bytes.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/Krea2Fixture.hpp"
#include "velmora/ServerRun.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http;

TEST(Krea2Server, AGraphRendersOnTheRealWorkerAndItsImagesAreServed) {
  if (!test::serverBinary()) GTEST_SKIP() << "velmora-server is not built";
  test::InstalledKrea2 installed;
  const fs::path data = installed.dir / "data";
  test::RunningServer server(data, installed.models, installed.program);
  ASSERT_TRUE(server.up);
  const json graph{{"prompt",
                    {{"1", {{"class_type", "Krea2"},
                            {"inputs", {{"prompt", "a red fox"}, {"width", 256}, {"height", 256}, {"seed", 7},
                                        {"batch", 2}}}}},
                     {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
                   {"client_id", "krea2-test"}};
  const auto queued = http(server.port, "/prompt", graph.dump());
  ASSERT_TRUE(queued);
  const std::string id = json::parse(*queued)["prompt_id"];
  const json entry = server.finished(id);
  ASSERT_EQ(entry["status"].value("status_str", ""), "success") << entry.dump();
  const auto images = test::RunningServer::images(entry);
  ASSERT_EQ(images.size(), 2u) << entry["outputs"].dump();
  for (const json& image : images) {
    const std::string name = image.value("filename", ""), subfolder = image.value("subfolder", "");
    const auto served = http(server.port, "/view?filename=" + name + "&type=output&subfolder=" + subfolder);
    ASSERT_TRUE(served) << name;
    EXPECT_EQ(*served, support::readFile(data / "output" / subfolder / name));
  }
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace velmora
