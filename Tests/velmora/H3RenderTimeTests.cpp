// The H3 render's time grid: clip shapes, window spans, the sampler's windows with their cuts
// and late-step lists, the environment's time switches, and their lines.
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3Transformer.hpp"
#include "velmora/H3/H3RenderWindows.hpp"
#include "velmora/H3/H3TemporalShape.hpp"
#include "velmora/H3/H3TimeSwitches.hpp"

namespace velmora {
namespace {

using namespace H3Render;

// A length rounds up to 5 + 17k frames, which make 2 + 5k latent frames and, at 40 audio latents
// to 24 frames, 5/3 as many audio latents to the nearest. Asking for 100 gives k = 6: 107 frames,
// 32 latents and 178.33, so 178. One frame over a step costs a whole group, as 6 becomes 22, and a
// negative length gets the shortest clip.
TEST(H3RenderTime, ClipLengthsRoundUpToTheGrid) {
  const std::pair<int64_t, TemporalShape> cases[] = {
      {1, {5, 2, 8}},        {5, {5, 2, 8}},          {6, {22, 7, 37}},     {24, {39, 12, 65}},
      {100, {107, 32, 178}}, {121, {124, 37, 207}},   {241, {243, 72, 405}}, {-3, {5, 2, 8}},
  };
  for (const auto& [asked, shape] : cases) EXPECT_EQ(temporalShape(asked), shape) << asked;
  EXPECT_EQ(TimeGrid::framesOfLatents(12), 39);
  // Latent 30 is six groups of 5, so it starts at frame 6 x 17 = 102, and 102 x 40 / 24 = 170.
  EXPECT_EQ(TimeGrid::audioPosition(30), 170);  // frame 102 at 4.25 s
}

TEST(H3RenderTime, WindowSpansEndAtTheClipsEnd) {
  // Five seconds are 120 frames, rounded up to 124 and so 37 latents. The last start is pulled
  // back to 72 - 37 = 35 so that the window ends with the clip, which leaves it overlapping its
  // neighbour by 32 latents where the first two share 7.
  const auto five = windowSpan(WindowOption{5, 1, 0}, 72);
  EXPECT_EQ(five.count, 37);
  EXPECT_EQ(five.starts, (std::vector<int64_t>{0, 30, 35}));
  const auto four = windowSpan(RefineWindowOption{4, 2}, 72);
  EXPECT_EQ(four.count, 32);
  EXPECT_EQ(four.starts, (std::vector<int64_t>{0, 15, 30, 40}));
  EXPECT_EQ(windowSpan(WindowOption{20, 1, 0}, 72).starts, (std::vector<int64_t>{0}));
  EXPECT_EQ(windowSpan(WindowOption{5, 4.9, 0}, 72).starts.at(1), 5);  // a tiny stride becomes 5
  EXPECT_EQ(windowSpan(WindowOption{5, 1, 1}, 72).anchorT, 5);
  // Values past any clip mean the whole clip, without wrapping.
  const auto huge = windowSpan(WindowOption{1e300, 0, 1e300}, 72);
  EXPECT_EQ(huge.count, 72);
  EXPECT_EQ(huge.starts, (std::vector<int64_t>{0}));
  EXPECT_GT(huge.anchorT, 0);
  EXPECT_EQ(windowSpan(WindowOption{INFINITY, 0, 0}, 72).count, 72);
  // Latent 30 is at 102 / 24 = 4.25 s, a tie that prints as 4.2; the 37 latents add 124 frames, to
  // 226 / 24 = 9.42 s.
  EXPECT_EQ(windowLabel(30, 37), "4.2-9.4 s");
}

// The 7 text rows match the seven segment entries of the routes the tests put on this grid, so the
// two change together.
WindowGrid grid(int64_t latentT, int64_t audioT) {
  WindowGrid g;
  g.latentT = latentT;
  g.audioT = audioT;
  g.textLen = 7;
  g.latentH = 2;
  g.latentW = 2;
  return g;
}

TEST(H3RenderTime, BaseWindowsCarryTheirAudioAnchorsAndLines) {
  const auto span = windowSpan(WindowOption{5, 1, 1}, 72);
  SamplingWindows w(grid(72, 405), span, std::nullopt, std::nullopt);
  ASSERT_EQ(w.base().size(), 3u);
  EXPECT_EQ(w.base()[0].anchorT, 0);  // the first window never carries one
  EXPECT_EQ(w.base()[1].anchorT, 5);
  EXPECT_EQ(w.base()[1].audioStart, 170);
  // The anchor's 17 frames are 28.33 audio latents, kept as 28, and its 5 latents lengthen the
  // layout to 37 + 5 = 42.
  EXPECT_EQ(w.base()[1].anchorAudio, 28);
  EXPECT_EQ(w.base()[1].layout.latentT, 42);
  EXPECT_EQ(w.base()[2].audioCount, 405 - w.base()[2].audioStart);  // cut at the clip's audio end
  EXPECT_FALSE(w.windowsAt());
  EXPECT_FALSE(w.base()[1].route);
  EXPECT_EQ(w.lines(), (std::vector<std::string>{"  base windows: 0.0-5.2 s, 4.2-9.4 s, 5.0-10.1 s, anchor 0.71 s (" +
                                                 std::to_string(w.maxTokens()) + " tokens max)"}));
  EXPECT_EQ(w.maxTokens(), w.base()[1].layout.seqLen);

  // With a route every window but the first gets its own clock.
  auto g = grid(72, 405);
  g.route = h3::H3VSARoute(std::vector<int32_t>(7, 0), {});
  SamplingWindows routed(g, span, std::nullopt, std::nullopt);
  EXPECT_FALSE(routed.base()[0].route->clock);
  // Local time before the split, 17 / 24 s, is the anchor's. Adding the shift from there on puts
  // the window's first own frame at 102 / 24 s, its place in the clip.
  EXPECT_NEAR(routed.base()[1].route->clock->split, 17.0 / 24, 1e-12);
  EXPECT_NEAR(routed.base()[1].route->clock->shift, 102.0 / 24 - 17.0 / 24, 1e-12);
}

TEST(H3RenderTime, LateWindowsFollowTheCutsAndTheSelector) {
  const auto span = windowSpan(WindowOption{5, 1, 1}, 72);
  SamplingWindows w(grid(72, 405), span, WindowRampOption{4, 10}, WindowLateOption{3, 2});
  ASSERT_TRUE(w.cuts());
  // Both cuts lie inside an overlap of neighbouring base windows: 35 within latents 30 to 37, 50
  // within 35 to 67.
  EXPECT_EQ(w.cuts()->video, (std::vector<double>{35, 50}));
  const auto plain = w.late(false, false);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].start, 0);
  // From 0 to 5 past the cut at 35 is 40 latents, rounded up to 42 to stay on the 2 + 5k grid; the
  // middle window's 25 become 27 the same way.
  EXPECT_EQ(plain[0].count, 42);
  EXPECT_EQ(plain[1].start, 30);  // 5 before the previous cut, to 5 past the next
  EXPECT_EQ(plain[1].count, 27);
  EXPECT_EQ(plain[2].start, 45);
  EXPECT_EQ(plain[2].count, 27);
  EXPECT_EQ(plain[1].anchorT, 0);
  // The first flag keeps the base overlap, the second the anchor, so the two can end at different
  // steps.
  EXPECT_EQ(w.late(false, true)[1].anchorT, 5);
  EXPECT_EQ(w.late(true, false)[1].anchorT, 0);
  EXPECT_EQ(w.late(true, false)[1].start, 30);
  // The returned function takes a zero-based step while WindowLateOption and the printed lines
  // count from 1.
  const auto at = w.windowsAt();
  EXPECT_EQ(at(0)[1].anchorT, 5);  // step 1: both on
  EXPECT_EQ(at(1)[1].anchorT, 0);  // step 2: anchor off
  EXPECT_EQ(at(1)[1].count, 37);
  EXPECT_EQ(at(2)[1].count, 27);   // step 3: overlap off too
  const auto lines = w.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  late windows: overlap off from step 3, anchor off from step 2; no-overlap windows 0.0-5.9 s, "
                      "4.2-8.0 s, 6.4-10.1 s");
  EXPECT_NE(lines[1].find(", cuts at 4.96 s, 7.08 s (ramps 4 video, 10 audio latents)"), std::string::npos) << lines[1];
}

TEST(H3RenderTime, RefineWindowsShiftTheRouteAndDropOneWithoutSpans) {
  auto g = grid(72, 405);
  g.route = h3::H3VSARoute(std::vector<int32_t>{1, 1, 0, 0, 0, 0, 0}, {{0, 2}});
  const auto span = windowSpan(RefineWindowOption{4, 2}, 72);
  const auto windows = refineWindows(g, span);
  ASSERT_EQ(windows.size(), 4u);
  ASSERT_TRUE(windows[1].route);
  // Window 1 starts at latent 15, which is frame 51 or 2.125 s. Its route counts time from the
  // window's own start, so a span that begins at 0 s moves to -2.125.
  EXPECT_DOUBLE_EQ(windows[1].route->spans[0].start, -2.125);
  EXPECT_EQ(windows[1].layout.latentT, 32);
  EXPECT_EQ(windows[3].audioStart, 227);
  g.route = h3::H3VSARoute(std::vector<int32_t>(7, 0), {});
  EXPECT_FALSE(refineWindows(g, span)[0].route);
  EXPECT_EQ(refineWindowsLine(windows), "  refine windows: 0.0-4.5 s, 2.1-6.6 s, 4.2-8.7 s, 5.7-10.1 s (" +
                                            std::to_string(windows[0].layout.seqLen) + " tokens each)");
}

TEST(H3RenderTime, TheChunkSwitchReadsItsNumbersAndRefusesThoseThatOverflow) {
  auto chunk = chunkRoute("2", 243, 4);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->line, "  chunked attention: 6 chunks of 2.0 s, each sees +-1 (VELMORA_CHUNK)");
  EXPECT_EQ(chunk->route.textSeg.size(), 4u);
  EXPECT_EQ(chunk->route.chunk->count, 6);
  // Fields that are empty or no number are skipped without taking a position, and the second and
  // third numbers are cut to whole ones: 2.7 to 2, 3.9 to 3.
  chunk = chunkRoute("x,,1.5,2.7,3.9", 243, 4);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->line, "  chunked attention: 7 chunks of 1.5 s, each sees +-2 and the first 3 (VELMORA_CHUNK)");
  EXPECT_FALSE(chunkRoute("", 243, 4));
  EXPECT_FALSE(chunkRoute("0,1", 243, 4));
  EXPECT_FALSE(chunkRoute("bad", 243, 4));
  EXPECT_THROW(chunkRoute("1e-300", 243, 4), h3::H3PromptError);
  EXPECT_THROW(chunkRoute("2,1e300", 243, 4), h3::H3PromptError);
  // This text parses as a number, so it is refused, where "bad" is skipped and leaves the switch
  // off.
  EXPECT_THROW(chunkRoute("nan", 243, 4), h3::H3PromptError);
}

TEST(H3RenderTime, TheSwitchesSetTheTowerAndPrintChunksThenWindowClocksThenRoPE) {
  fixtures::ScratchDir dir;
  fixtures::TinyH3Transformer{}.write(dir / "t.safetensors");
  h3::H3Transformer tower((dir / "t.safetensors").string(), core::Int8Storage::resident);
  std::vector<std::string> lines;
  const auto say = [&](const std::string& line) { lines.push_back(line); };
  // The printed order is fixed whatever order the switches come in. Chunks and window clocks are
  // accepted together here; it is setupTransformer that refuses the pair.
  applyTimeSwitches(tower, {{"VELMORA_ROPE_SLOW_T", "2.5"}, {"VELMORA_LVSA_ROPE", "1"}, {"VELMORA_CHUNK", "2,1,1"}},
                    243, 5, say);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  chunked attention: 6 chunks of 2.0 s, each sees +-1 and the first 1 (VELMORA_CHUNK)",
                       "  one sequence with window clocks for the global keys (VELMORA_LVSA_ROPE)",
                       "  RoPE: time frequencies with periods over 15 s scaled by 2.5 (VELMORA_ROPE_SLOW_T)"}));
  EXPECT_TRUE(tower.lvsaRope);
  EXPECT_EQ(tower.ropeSlowTimeScale, 2.5f);
  ASSERT_TRUE(tower.timeRoute());
  EXPECT_EQ(tower.timeRoute()->textSeg.size(), 5u);
  // Unset, unparseable or other values clear them; a chunk value of 0 installs no route.
  lines.clear();
  // The route is taken off by hand first, so the last check shows that a chunk value of 0 installs
  // none, not that it removes one already there.
  tower.setTimeRoute(std::nullopt);
  applyTimeSwitches(tower, {{"VELMORA_ROPE_SLOW_T", "slow"}, {"VELMORA_LVSA_ROPE", "yes"}, {"VELMORA_CHUNK", "0"}}, 243,
                    5, say);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(tower.lvsaRope);
  EXPECT_FALSE(tower.ropeSlowTimeScale);
  EXPECT_FALSE(tower.timeRoute());
}

}  // namespace
}  // namespace velmora
