// The job server runs a Krea2 + SaveImage graph on the real worker: /history reports success
// with both images and /view serves their bytes.
#include <gtest/gtest.h>

#include "velmora/Krea2Fixture.hpp"
#include "velmora/ServerSuite.hpp"

namespace velmora {
namespace {

using nlohmann::json;

using Krea2Server = test::ServerSuite<test::InstalledKrea2>;

TEST_F(Krea2Server, AGraphRendersOnTheRealWorkerAndItsImagesAreServed) {
  const json inputs{{"prompt", "a red fox"}, {"width", 256}, {"height", 256}, {"seed", 7}, {"batch", 2}};
  EXPECT_EQ(renderServed(test::savedImagesGraph("Krea2", inputs, "krea2-test")).size(), 2u);
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora
