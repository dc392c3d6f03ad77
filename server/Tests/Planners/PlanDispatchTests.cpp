/*
 * Checks how a prompt finds its planner and how follow-up options change a finished plan.
 * PlanDispatch::plan refuses unknown node classes first, then mixed models, and after that leaves
 * the graph to the planner for its model class. The tests recognise the chosen planner by its
 * wording, since its refusals name its own model class or kind of save node. FollowUp::apply works
 * on an H3Plan after planning, and FollowUp::source reads the stored options back to find the file
 * they depend on.
 */
#include <gtest/gtest.h>

#include "H3Graph.hpp"
#include "ServerCore/FollowUp.hpp"
#include "ServerCore/NodeDefs.hpp"
#include "ServerCore/PlanDispatch.hpp"

using namespace server;

TEST(PlanDispatch, RefusesMixedModelsOnTheGreatestModelNodeId) {
  PlanWorld world;
  // Ids compare as numbers: 12 beats 3, though as text "3" is greater. Node 100 is a save node and
  // doesn't count.
  EXPECT_REFUSED(PlanDispatch::plan({{"3", node("ZImage")}, {"12", node("Krea2")}, {"100", node("SaveImage")}},
                                    world.folders),
                 "12", PlanDispatch::oneModelMessage);
  // The greater id is listed first here, so the choice doesn't depend on the order of writing.
  EXPECT_REFUSED(PlanDispatch::plan({{"3", node("MiniMaxH3Image")}, {"2", node("PH3Image")}}, world.folders), "3",
                 PlanDispatch::oneModelMessage);
  // InterpolateVideo counts towards the mix although the message doesn't list it. The text is
  // spelled out here, so a change to the constant has to be made here too.
  EXPECT_REFUSED(PlanDispatch::plan({{"9", node("InterpolateVideo")}, {"10", node("H3")}}, world.folders), "10",
                 "velmora runs one model per prompt: H3, Ideogram 4, Z-Image, MOSS Image, Krea 2, MiniMax Music 3, "
                 "Qwen-Image, PAN 2, MiniMax H3 Image or P-H3 Image");
}

TEST(PlanDispatch, RefusesEveryNodeOfAnUnknownClassBeforeAnyOtherCheck) {
  PlanWorld world;
  // Mixed models would be refused too; case counts, and each unknown node gets its own error.
  auto error = refusal([&] {
    PlanDispatch::plan({{"2", node("Nope")}, {"3", node("ZImage")}, {"12", node("Krea2")}, {"7", node("saveimage")}},
                       world.folders);
  });
  EXPECT_EQ(error, PromptError(PromptError::kFailedValidation,
                               {{"2", {"unknown node class Nope"}}, {"7", {"unknown node class saveimage"}}}));
  // Every class of the catalogue passes, on to the one-model check.
  Prompt everyClass;
  // The size is read before the new entry is inserted, so the ids run 0, 1, 2 and so on without a
  // clash.
  for (const auto& def : NodeDefs::all(world.folders)) everyClass[std::to_string(everyClass.size())] = node(def.name);
  auto mixed = refusal([&] { PlanDispatch::plan(everyClass, world.folders); });
  // Stop here if there's no error, because the next line reads the first entry of the map.
  ASSERT_EQ(mixed.nodeErrors().size(), 1u);
  EXPECT_EQ(mixed.nodeErrors().begin()->second, std::vector<std::string>{PlanDispatch::oneModelMessage});
}

TEST(PlanDispatch, SendsEachClassToItsPlanner) {
  PlanWorld world;
  // The input is the name under which the save node takes its link; noOutputs is the planner's
  // message for a graph without such a save node.
  struct Case {
    std::string modelClass, saveClass, input, noOutputs;
  } cases[] = {
      {"ZImage", "SaveImage", "images", "Prompt has no outputs (add a Save Image node)"},
      {"Krea2", "SaveImage", "images", "Prompt has no outputs (add a Save Image node)"},
      {"Ideogram4", "SaveImage", "images", "Prompt has no outputs (add a Save Image node)"},
      {"QwenImage", "SaveImage", "images", "Prompt has no outputs (add a Save Image node)"},
      {"MOSSImage", "SaveImage", "images", "Prompt has no outputs (add a Save Image node)"},
      {"MiniMaxH3Image", "SaveImage", "images", "Prompt has no outputs (add a Save Image node)"},
      {"PH3Image", "SaveImage", "images", "Prompt has no outputs (add a Save Image node)"},
      {"PAN2", "SaveVideo", "video", "Prompt has no outputs (add a Video node)"},
      {"InterpolateVideo", "SaveVideo", "video", "Prompt has no outputs (add a Video node)"},
      {"MiniMaxMusic3", "SaveAudio", "audio", "Prompt has no outputs (add an Audio node)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { PlanDispatch::plan({{"1", node(c.modelClass)}}, world.folders); }), PromptError(c.noOutputs));
    // A wrong link names the planner's own model class.
    auto error = refusal([&] {
      // Node 77 doesn't exist, so the planner must refuse the link on save node 2 and say which
      // class it wanted.
      PlanDispatch::plan({{"1", node(c.modelClass)}, {"2", node(c.saveClass, {{c.input, link("77")}})}}, world.folders);
    });
    // Checked first because at() throws when the save node has no error.
    ASSERT_EQ(error.nodeErrors().count("2"), 1u) << c.modelClass;
    EXPECT_NE(error.nodeErrors().at("2")[0].find(c.modelClass), std::string::npos) << error.nodeErrors().at("2")[0];
  }
  // No model node at all, or several H3 nodes, reach the H3 video planner.
  EXPECT_EQ(refusal([&] { PlanDispatch::plan({{"1", node("LoRA")}}, world.folders); }),
            PromptError("Prompt has no outputs (add a Video node)"));
  auto graph = h3Graph();
  // A second H3 node with a save node of its own, so that it feeds an output. Both are the same
  // model, so the one-model check lets them through and the planner refuses node 6.
  graph["6"] = node("H3", h3Inputs());
  graph["10"] = node("SaveVideo", {{"video", link("6")}});
  EXPECT_REFUSED(PlanDispatch::plan(graph, world.folders), "6", "velmora runs one H3 node per prompt");
  EXPECT_EQ(PlanDispatch::plan(h3Graph(), world.withoutModels()).command, "h3");
}

TEST(FollowUp, AppliesOptionsAndReadsTheirSource) {
  H3Plan plan;
  plan.args = {"--prompt", "x"};
  plan.outputs = {{"9", "refined", "video"}};
  // The plan starts with a variant name on its output and a guide, so the copies below show which
  // options keep them and which clear them.
  plan.guide = H3Plan::Guide{"40", "/in/g.mp4", 5, true};

  auto latents = plan;
  // The options are added after the existing arguments and also recorded in followUp, while
  // outputs and guide stay as they were.
  FollowUp::apply(latents, {"--base-latents", "/lat/a.safetensors"});
  EXPECT_EQ(latents.args, (std::vector<std::string>{"--prompt", "x", "--base-latents", "/lat/a.safetensors"}));
  EXPECT_EQ(latents.outputs, plan.outputs);
  EXPECT_EQ(latents.guide, plan.guide);
  EXPECT_EQ(latents.followUp, (std::vector<std::string>{"--base-latents", "/lat/a.safetensors"}));

  auto fps = plan;
  // Interpolating from a finished run is different: the output loses its "refined" part and the
  // guide is dropped.
  FollowUp::apply(fps, {"--interpolate-from", "/out/run"});
  EXPECT_EQ(fps.outputs, (std::vector<H3Plan::Output>{{"9", "", "video"}}));
  EXPECT_FALSE(fps.guide);

  auto empty = plan;
  FollowUp::apply(empty, {});
  EXPECT_EQ(empty.args, plan.args);
  // No options change nothing else, but followUp is still set, to an empty list.
  EXPECT_EQ(empty.followUp, std::vector<std::string>{});
  EXPECT_EQ(empty.guide, plan.guide);

  using Source = std::optional<std::pair<std::string, std::string>>;
  // The option holds a run folder, and the file to look for is render.mp4 inside it. The second
  // part is the text to show when that file is gone.
  EXPECT_EQ(FollowUp::source(std::vector<std::string>{"--interpolate-from", "/out/run"}),
            (Source{{"/out/run/render.mp4", "its video is gone"}}));
  EXPECT_EQ(FollowUp::source(std::vector<std::string>{"--base-latents", "/lat/a"}),
            (Source{{"/lat/a", "its base latents are gone (they're kept on scratch disk until it's cleared)"}}));
  // A source comes only from a flag with exactly one value; a third entry, an empty list or no
  // list at all gives none.
  EXPECT_EQ(FollowUp::source(std::vector<std::string>{"--base-latents", "/lat/a", "x"}), Source{});
  EXPECT_EQ(FollowUp::source(std::vector<std::string>{}), Source{});
  EXPECT_EQ(FollowUp::source(std::nullopt), Source{});
}
