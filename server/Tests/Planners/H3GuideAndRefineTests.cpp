/*
 * Checks how a GuideVideo node and the refine inputs of an H3 node turn into a plan or a refusal.
 * Each test builds a graph around H3 node 5, runs it through planVideo and compares the guide,
 * notes, outputs and the tail of the arguments, or the node id and message of a refusal. Only the
 * pi-h3 test writes model files; the others plan without a models folder.
 */
#include <gtest/gtest.h>

#include "H3Graph.hpp"

using namespace server;
using Object = JSONValue::Object;

namespace {

// Links node 5's guide input to a GuideVideo node 40. The length is a parameter because a guide
// must be shorter than the clip it opens.
Prompt guided(Object guide, int64_t length = 124) {
  auto inputs = h3Inputs();
  inputs["length"] = length;
  inputs["guide"] = link("40");
  auto graph = h3Graph(inputs);
  graph["40"] = node("GuideVideo", std::move(guide));
  return graph;
}

}  // namespace

TEST(H3Guide, RecordsTheGuideAndNotesIt) {
  PlanWorld world;
  auto path = world.input("take.mp4");
  auto plan = planVideo(guided({{"video", "take.mp4"}, {"frames", 22}}), world.withoutModels());
  EXPECT_EQ(plan.guide, (H3Plan::Guide{"40", path, 22, true}));
  EXPECT_EQ(plan.notes.back(), (H3Plan::Note{"40", "guide: take.mp4's last 22 frame(s) and their audio open the render"}));
  EXPECT_TRUE(argsAfter(plan.args, "--first-frame").empty()) << "the runner adds the cut's options";
  EXPECT_EQ(H3Plan::fromJSON(JSONValue::parse(plan.json().dump(true))), plan) << "the stored plan reads back";

  // A fractional frames value isn't refused: 2.5 ends up as 5. Turning audio off changes both the
  // recorded flag and the wording of the note.
  plan = planVideo(guided({{"video", "take.mp4"}, {"frames", 2.5}, {"audio", false}}), world.withoutModels());
  EXPECT_EQ(plan.guide, (H3Plan::Guide{"40", path, 5, false}));
  EXPECT_EQ(plan.notes.back(), (H3Plan::Note{"40", "guide: take.mp4's last 5 frame(s) open the render"}));
  // Only a real false turns the audio off, so the text "no" leaves it on. One frame is allowed
  // beside the 17k + 5 counts, and fits a clip of 5.
  plan = planVideo(guided({{"video", "take.mp4"}, {"frames", 1}, {"audio", "no"}}, 5), world.withoutModels());
  EXPECT_EQ(plan.guide, (H3Plan::Guide{"40", path, 1, true}));
}

// Guide faults are reported on node 40. A guide as long as the clip is refused too: 22 of 22
// frames leaves none to render.
TEST(H3Guide, RefusesBadGuides) {
  PlanWorld world;
  world.input("take.mp4");
  world.input("voice.wav");
  struct Case {
    Object guide;
    int64_t length;
    std::string message;
  } cases[] = {
      {{{"video", "take.mp4"}, {"frames", 22}}, 22, "a 22-frame guide leaves nothing to render in 22 frames"},
      {{{"video", "take.mp4"}, {"frames", 10}}, 124, "frames must be 1 or 17k + 5 (5, 22, 39, ...)"},
      {{{"video", "take.mp4"}, {"frames", -12}}, 124, "frames must be 1 or 17k + 5 (5, 22, 39, ...)"},
      {{{"video", "../take.mp4"}}, 124, "pick a video"},
      {{{"video", ""}}, 124, "pick a video"},
      {{}, 124, "pick a video"},
      {{{"video", "lost.mp4"}}, 124, "lost.mp4 isn't in " + world.folders.input},
  };
  for (const auto& c : cases) {
    EXPECT_REFUSED(planVideo(guided(c.guide, c.length), world.withoutModels()), "40", c.message) << c.message;
  }
  // A link to the wrong kind of node is the fault of the node holding the link, so this refusal
  // names 5 and not 40.
  auto graph = guided({{"video", "take.mp4"}});
  graph["40"].classType = "FrameImage";
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "5", "guide must come from a GuideVideo node");

  graph = guided({{"video", "take.mp4"}});
  graph["5"].inputs["audio_1"] = link("21");
  graph["21"] = node("ReferenceAudio", {{"audio", "voice.wav"}, {"mode", "lipsync"}});
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "40",
                 "a lipsync audio and a guide's audio both anchor sound at frame 0; turn one off");
  // With the guide's audio off, only the lipsync audio is left at frame 0, and the same graph
  // plans.
  graph["40"].inputs["audio"] = false;
  EXPECT_FALSE(planVideo(graph, world.withoutModels()).guide->audio);
}

TEST(H3Refine, SizesAndOutputs) {
  PlanWorld world;
  auto graph = h3Graph();
  graph["5"].inputs["refine"] = true;
  graph["5"].inputs["refine_width"] = 0;
  graph["5"].inputs["refine_height"] = 0;
  graph["5"].inputs["fps_60"] = true;
  auto plan = planVideo(graph, world.withoutModels());
  EXPECT_EQ(argsAfter(plan.args, "--refine"), (std::vector<std::string>{"--refine", "--fps", "60"}));
  EXPECT_TRUE(plan.refine);
  EXPECT_EQ(plan.outputs, (std::vector<H3Plan::Output>{{"9", "refined", "video"}}));

  // Explicit sizes add their two options between --refine and --fps; with both at 0 neither is
  // written.
  graph["5"].inputs["refine_width"] = 1088;
  graph["5"].inputs["refine_height"] = 1920;
  EXPECT_EQ(argsAfter(planVideo(graph, world.withoutModels()).args, "--refine"),
            (std::vector<std::string>{"--refine", "--refine-width", "1088", "--refine-height", "1920", "--fps", "60"}));
  graph["5"].inputs["refine_height"] = 0;
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "5",
                 "set both refine sizes, or leave both at 0 for twice the size");
  // 1000 lies between 31 x 32 = 992 and 32 x 32 = 1024, and the hint rounds up. The height, 18 x
  // 32, is valid, so the width alone is at fault.
  graph["5"].inputs["refine_width"] = 1000;
  graph["5"].inputs["refine_height"] = 576;
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "5",
                 "refine_width 1000: velmora needs a multiple of 32 (try 1024)");
  graph["5"].inputs.erase("refine_width");
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "5", "refine_width is missing");

  // With refine off the sizes aren't checked: refine_width is still erased here, yet the graph
  // plans. The output also loses its "refined" subfolder.
  graph["5"].inputs["refine"] = 1;  // not a JSON bool
  graph["5"].inputs["fps_60"] = 1;
  plan = planVideo(graph, world.withoutModels());
  EXPECT_FALSE(plan.refine);
  EXPECT_TRUE(argsAfter(plan.args, "--refine").empty());
  EXPECT_TRUE(argsAfter(plan.args, "--fps").empty());
  EXPECT_EQ(plan.outputs[0].subfolder, "");
}

// Refining under pi-h3 adds --refine-mode plain, which the corvane-h3 plans above don't carry.
// Four steps go with the 4-step adapter written here.
TEST(H3Refine, PiH3RefinesPlain) {
  PlanWorld world;
  world.models({"diffusion_models/h3/minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                "loras/h3/pi-h3/pi_h3_4step_dwd_adapter_int8_convrot.safetensors"});
  auto inputs = h3Inputs("pi-h3");
  inputs["steps"] = 4;
  inputs["refine"] = true;
  inputs["refine_width"] = 0;
  inputs["refine_height"] = 0;
  EXPECT_EQ(argsAfter(planVideo(h3Graph(inputs), world.folders).args, "--refine"),
            (std::vector<std::string>{"--refine", "--refine-mode", "plain"}));
}
