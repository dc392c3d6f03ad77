// A stage's counted work as the render's step values: one total, passes counted on, never back
// and never past the total, ending on it.
#include "velmora/Program/StageUnits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using H3Render::Progress;

struct Reports {
  std::vector<std::string> seen;
  H3Render::ProgressCallback callback() {
    return [this](const Progress& p) {
      if (const auto* stage = std::get_if<Progress::Stage>(&p.value))
        seen.push_back(stage->name + "/" + std::to_string(stage->steps));
      if (const auto* step = std::get_if<Progress::Step>(&p.value))
        seen.push_back(step->phase + " " + std::to_string(step->step) + "/" + std::to_string(step->steps) + " " +
                       step->unit);
    };
  }
};

TEST(StageUnits, PassesCountOnFromOneAnnouncedTotalAndTheStageEndsOnIt) {
  Reports r;
  StageUnits units(r.callback(), "decode", 5, "chunks");
  const auto audio = units.pass(2), video = units.pass(3);
  audio(1, 2);
  audio(2, 2);
  audio(3, 2);  // a pass that counts past its share stays inside it
  video(1, 3);
  video(1, 3);  // the same count again says nothing new
  units.finish();  // the video pass stopped early
  units.finish();
  EXPECT_EQ(r.seen, (std::vector<std::string>{"decode/5", "decode 1/5 chunks", "decode 2/5 chunks", "decode 3/5 chunks",
                                              "decode 5/5 chunks"}));
}

TEST(StageUnits, ALongCountReportsAtEachWholePercentAndNothingCountsWithoutATotal) {
  Reports r;
  StageUnits frames(r.callback(), "text encoder", 1000, "frames", "encoder");
  for (int64_t n = 1; n <= 1000; ++n) frames.reach(n);
  ASSERT_EQ(r.seen.size(), 101u);
  EXPECT_EQ(r.seen[1], "encoder 10/1000 frames");
  EXPECT_EQ(r.seen[2], "encoder 20/1000 frames");
  EXPECT_EQ(r.seen.back(), "encoder 1000/1000 frames");

  Reports none;
  StageUnits unknown(none.callback(), "interpolate", 0, "frames");
  unknown.reach(3);
  unknown.finish();
  EXPECT_EQ(none.seen, (std::vector<std::string>{"interpolate/0"}));
}

}  // namespace
}  // namespace velmora
