/*
 * Checks the step from a request body to a node graph: defaults, limits, the wording of refusals,
 * and the title and error object sent back. Bodies are built with body(), which supplies a prompt,
 * and refusals go through bodyError(), which turns a thrown PromptError into text a table can
 * compare. In the graph, node 1 is the H3 job, node 2 saves its video, and references start at 10
 * for images and 20 for audio. The last test carries a graph on into PlanDispatch, where file
 * names are judged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "H3Graph.hpp"
#include "ServerCore/APIJob.hpp"
#include "ServerCore/PlanDispatch.hpp"

using namespace server;
using Object = JSONValue::Object;

namespace {

// Only PromptError is caught, so another exception type fails the test instead of passing as a
// message. A refusal of the body must carry no node errors.
std::string bodyError(const JSONValue& body) {
  try {
    APIJob::prompt(body);
  } catch (const PromptError& error) {
    EXPECT_TRUE(error.nodeErrors().empty());
    return error.message();
  }
  return "accepted";
}

// Adds a prompt only when the key is absent, so a row can still send a bad one such as 3.
JSONValue body(Object members) {
  if (!members.count("prompt")) members["prompt"] = "a fox";
  return JSONValue(members);
}

}  // namespace

TEST(APIJob, APromptAloneGivesTheDefaultGraph) {
  auto graph = APIJob::prompt(body({}));
  ASSERT_EQ(graph.size(), 2u);
  EXPECT_EQ(graph["2"].classType, "SaveVideo");
  EXPECT_EQ(graph["2"].inputs, (Object{{"video", link("1")}}));
  const auto& h3 = graph["1"];
  EXPECT_EQ(h3.classType, "H3");
  auto seed = h3.input("seed")->asInt();
  ASSERT_TRUE(seed);
  EXPECT_GE(*seed, 0);
  EXPECT_LE(*seed, 2147483647);
  auto inputs = h3.inputs;
  // The seed is drawn at random, so it is taken out before the exact comparison, which also
  // catches an unexpected extra input.
  inputs.erase("seed");
  EXPECT_EQ(inputs, (Object{{"prompt", "a fox"}, {"width", 544}, {"height", 960}, {"length", 124}, {"steps", 10},
                            {"workflow", "corvane-h3"}, {"fps_60", false}, {"refine", false}, {"refine_width", 0},
                            {"refine_height", 0}}));
  // Two draws may coincide, so the eight need only not be all alike; a fixed seed would leave one
  // entry in the set.
  std::set<int64_t> seeds;
  for (int i = 0; i < 8; ++i) seeds.insert(*APIJob::prompt(body({}))["1"].input("seed")->asInt());
  EXPECT_GT(seeds.size(), 1u);
}

TEST(APIJob, ReferencesBecomeNodesLinkedInOrder) {
  auto graph = APIJob::prompt(body({{"images", JSONValue::array({"a.png", "b.png"})},
                                    {"audio", JSONValue::array({"v.wav"})},
                                    {"ref_image_size", "max"},
                                    {"checkpoint", "unet/x.safetensors"},
                                    {"seed", 5.0}}));
  // Sockets count from 1 and image nodes from 10, so image_2 is node 11. Nine images, the limit,
  // end at 18, clear of audio's 20.
  EXPECT_EQ(graph["11"].classType, "ReferenceImage");
  EXPECT_EQ(graph["11"].inputs, (Object{{"image", "b.png"}}));
  EXPECT_EQ(graph["20"].inputs, (Object{{"audio", "v.wav"}}));
  const auto& h3 = graph["1"];
  EXPECT_EQ(*h3.input("image_1"), link("10"));
  EXPECT_EQ(*h3.input("image_2"), link("11"));
  EXPECT_EQ(*h3.input("audio_1"), link("20"));
  EXPECT_EQ(*h3.input("ref_image_size"), JSONValue("max"));
  EXPECT_EQ(*h3.input("checkpoint"), JSONValue("unet/x.safetensors"));
  EXPECT_EQ(*h3.input("seed"), JSONValue(5));
}

TEST(APIJob, SecondsBecomeAnH3FrameCount) {
  // At 24 fps the count goes to the nearest of 5, 22, 39 and so on in steps of 17, never below 5.
  // 5 s is 120 frames, nearer 124 than 107; 0.5625 s is 13.5, halfway between 5 and 22, and goes
  // up.
  std::pair<double, double> cases[] = {{5, 124}, {10, 243}, {1, 22}, {0.5, 5}, {0.1, 5}, {0.5625, 22}};
  for (auto [seconds, frames] : cases) {
    EXPECT_EQ(*APIJob::prompt(body({{"seconds", seconds}}))["1"].input("length"), JSONValue(frames)) << seconds;
  }
  // A duration far beyond any integer type must still give a finite length, not an overflow or
  // infinity.
  auto huge = APIJob::prompt(body({{"seconds", 1e300}}))["1"].input("length")->asNumber();
  EXPECT_TRUE(huge && std::isfinite(*huge));
}

TEST(APIJob, RefusesBodiesInStepOrder) {
  EXPECT_EQ(bodyError(JSONValue::array({1})), "the body must be a JSON object");
  EXPECT_EQ(bodyError("text"), "the body must be a JSON object");
  EXPECT_EQ(bodyError(JSONValue()), "the body must be a JSON object");
  // Built without body(), which would have put a prompt in.
  EXPECT_EQ(bodyError(JSONValue(Object{})), "prompt (a string) is required");
  // Where a row breaks two rules, the message shows which is checked first: a length of 2.5 is
  // refused for its type before the clash with seconds. Of two unknown fields, blur is named
  // although zoom is written first. A null width counts as a wrong value, not as an absent one,
  // and 1e19 is whole but above the 64-bit limit of about 9.22e18.
  struct Case {
    Object members;
    std::string message;
  } cases[] = {
      {{{"zoom", 1}, {"blur", 2}}, "unknown field blur"},
      {{{"prompt", 3}}, "prompt (a string) is required"},
      {{{"seconds", 0}}, "seconds must be a positive number"},
      {{{"seconds", -1}}, "seconds must be a positive number"},
      {{{"seconds", "5"}}, "seconds must be a positive number"},
      {{{"seconds", 5}, {"length", 2.5}}, "length must be a whole number"},
      {{{"seconds", 5}, {"length", 124}}, "give seconds or length, not both"},
      {{{"width", 544.5}}, "width must be a whole number"},
      {{{"width", "544"}}, "width must be a whole number"},
      {{{"width", JSONValue()}}, "width must be a whole number"},
      {{{"seed", 1e19}}, "seed must be a whole number"},
      {{{"refine", "yes"}}, "refine must be true or false"},
      {{{"fps_60", 1}}, "fps_60 must be true or false"},
      {{{"images", JSONValue::array({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"})}}, "at most 9 images"},
      {{{"audio", JSONValue::array({"1", "2", "3", "4"})}}, "at most 3 audio"},
      {{{"images", "a.png"}}, "images must be a list of file names"},
      {{{"images", JSONValue::array({"a.png", 3})}}, "images must be a list of file names"},
      {{{"ref_image_size", "min"}}, "ref_image_size is match or max"},
      {{{"checkpoint", ""}}, "checkpoint must be a file name"},
      {{{"checkpoint", 3}}, "checkpoint must be a file name"},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyError(body(c.members)), c.message);
  // A number with a zero fraction counts as whole.
  EXPECT_EQ(bodyError(body({{"width", 544.0}})), "accepted");
  // Only the type of a list entry is checked here; the planner refuses an empty file name later.
  EXPECT_EQ(bodyError(body({{"images", JSONValue::array({""})}})), "accepted");
}

TEST(APIJob, WorkflowFromTheWorkflowAndModelKeys) {
  // Taken from the code under test, so a new workflow doesn't break the expected messages.
  const std::string list = H3Workflow::choiceList();
  auto chosen = [](Object members) { return std::string(APIJob::workflow(members).rawValue()); };
  EXPECT_EQ(chosen({}), "corvane-h3");
  EXPECT_EQ(chosen({{"workflow", "pi-h3"}}), "pi-h3");
  const std::string ref2va = "minimax_h3_ref2va_pruned_int8_convrot.safetensors";
  // A model file alone selects the workflow it belongs to; naming both is accepted only when they
  // agree.
  EXPECT_EQ(chosen({{"model", ref2va}}), "h3");
  EXPECT_EQ(chosen({{"model", ref2va}, {"workflow", "h3"}}), "h3");
  EXPECT_EQ(bodyError(body({{"model", ref2va}, {"workflow", "pika-h3"}})),
            "model " + ref2va + " is the h3 workflow's, not pika-h3's: drop model");
  // Workflow names are case-sensitive.
  EXPECT_EQ(bodyError(body({{"workflow", "H3"}})), "workflow must be " + list);
  EXPECT_EQ(bodyError(body({{"workflow", 1}})), "workflow must be " + list);
  EXPECT_EQ(bodyError(body({{"model", 1}})), "model must be a file name");
  EXPECT_EQ(bodyError(body({{"model", "x.safetensors"}})),
            "model x.safetensors isn't a DiT a workflow runs: pick workflow " + list + " instead");
  EXPECT_EQ(*APIJob::prompt(body({{"model", ref2va}}))["1"].input("workflow"), JSONValue("h3"));
}

TEST(APIJob, TitleIsTrimmedAndCutToTwoHundredCharacters) {
  EXPECT_EQ(APIJob::title(body({})), std::nullopt);
  // A body that isn't an object has no title and doesn't throw, while a title of the wrong type
  // does.
  EXPECT_EQ(APIJob::title(JSONValue::array({})), std::nullopt);
  EXPECT_EQ(APIJob::title(body({{"title", " \n\t "}})), std::nullopt);
  EXPECT_EQ(APIJob::title(body({{"title", "  Fox run \n"}})), "Fox run");
  std::string long300;
  for (int i = 0; i < 300; ++i) long300 += "e\xCC\x81";  // one character, two code points
  auto cut = APIJob::title(body({{"title", long300}}));
  // The limit counts characters as a reader sees them: 200 of 3 bytes each make 600 bytes.
  // Counting code points would keep only 100 of them, and counting bytes would split one.
  EXPECT_EQ(*cut, long300.substr(0, 600));
  EXPECT_THROW(APIJob::title(body({{"title", 3}})), PromptError);
}

TEST(APIJob, ErrorObjectLabelsNodesByTheirFiles) {
  auto graph = APIJob::prompt(body({{"images", JSONValue::array({"F.png"})}}));
  // Node 1 is reported ahead of node 10 although it is given second. When there are node errors,
  // their joined lines replace the general message.
  PromptError error("Prompt outputs failed validation", {{"10", {"F.png isn't in /in"}}, {"1", {"seed must be 0 or more"}}});
  EXPECT_EQ(APIJob::errorJSON(error, &graph),
            JSONValue::object({{"error", "job: seed must be 0 or more; image F.png: F.png isn't in /in"},
                               {"details", JSONValue::array({"job: seed must be 0 or more", "image F.png: F.png isn't in /in"})}}));
  // Without the graph the file behind node 10 can't be looked up, so its label falls back to
  // "job".
  EXPECT_EQ(APIJob::errorJSON(error),
            JSONValue::object({{"error", "job: seed must be 0 or more; job: F.png isn't in /in"},
                               {"details", JSONValue::array({"job: seed must be 0 or more", "job: F.png isn't in /in"})}}));
  EXPECT_EQ(APIJob::errorJSON(PromptError("unknown field blur")),
            JSONValue::object({{"error", "unknown field blur"}, {"details", JSONValue::array({})}}));
}

TEST(APIJob, BodiesPlanThroughTheH3Planner) {
  PlanWorld world;
  world.input("a.png");
  auto graph = APIJob::prompt(body({{"images", JSONValue::array({"a.png"})}, {"seed", 3}}));
  auto plan = PlanDispatch::plan(graph, world.withoutModels());
  EXPECT_EQ(argsAfter(plan.args, "--ref"), (std::vector<std::string>{"--ref", world.folders.input + "/a.png"}));
  EXPECT_EQ(plan.references, (std::vector<std::string>{"10"}));
  // The body is accepted with this name; the refusal comes from planning and is pinned to the
  // image's node.
  graph = APIJob::prompt(body({{"images", JSONValue::array({"../a.png"})}}));
  EXPECT_REFUSED(PlanDispatch::plan(graph, world.withoutModels()), "10", "pick a file");
}
