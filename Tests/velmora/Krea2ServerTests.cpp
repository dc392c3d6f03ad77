// The job server runs a Krea2 + SaveImage graph on the real worker: /history reports success
// with both images and /view serves their bytes.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/Krea2Fixture.hpp"
#include "velmora/ServerSuite.hpp"

namespace velmora {
namespace {

using nlohmann::json;

using Krea2Server = test::ServerSuite<test::InstalledKrea2>;

TEST_F(Krea2Server, AGraphRendersOnTheRealWorkerAndItsImagesAreServed) {
  const json graph{{"prompt",
                    {{"1", {{"class_type", "Krea2"},
                            {"inputs", {{"prompt", "a red fox"}, {"width", 256}, {"height", 256}, {"seed", 7},
                                        {"batch", 2}}}}},
                     {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
                   {"client_id", "krea2-test"}};
  const auto entry = server->render(graph);
  ASSERT_TRUE(entry);
  ASSERT_EQ((*entry)["status"].value("status_str", ""), "success") << entry->dump();
  const auto images = test::RunningServer::images(*entry);
  ASSERT_EQ(images.size(), 2u) << (*entry)["outputs"].dump();
  for (const json& image : images) {
    const auto served = server->view(image);
    ASSERT_TRUE(served) << image.value("filename", "");
    EXPECT_EQ(*served, support::readFile(output(image)));
  }
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
