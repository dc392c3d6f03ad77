/*
 * Builds small node graphs and checks that the `make` functions either turn them into a command
 * line or refuse them. An accepted plan is compared by its command, arguments, outputs and model
 * node id; a refusal is compared by the node it names and its exact text. The input helpers return
 * a valid set that each case alters in one field, so a failure points to that field. Passing
 * `world.folders` makes the model files count, while `world.withoutModels()` leaves them out, so
 * tests of input rules need no model files.
 */
#include <gtest/gtest.h>

#include "PlanWorld.hpp"
#include "ServerCore/InterpolatePlan.hpp"
#include "ServerCore/Music3Plan.hpp"
#include "ServerCore/PAN2Plan.hpp"

using namespace server;
using Object = JSONValue::Object;

namespace {

// The values satisfy every rule tested below: 832 and 480 are multiples of 32, and 81 is 4 * 20 +
// 1. The spaces around the prompt matter, as the worked example expects them to reach the argument
// unchanged.
Object pan2Inputs() {
  return {{"prompt", " a fox "}, {"negative", ""}, {"width", 832}, {"height", 480}, {"length", 81},
          {"steps", 30},         {"cfg", 5},       {"seed", 7}};
}

// Node 4 generates and node 9 saves. Refusals are matched by node id, so changing either id breaks
// the expectations below.
Prompt pan2Graph(Object inputs = pan2Inputs()) {
  return {{"4", node("PAN2", std::move(inputs))}, {"9", node("SaveVideo", {{"video", link("4")}})}};
}

Object music3Inputs() {
  return {{"caption", "jazz"}, {"lyrics", "la la"}, {"duration", 120}, {"steps", 50},
          {"cfg", 3.5},        {"top_k", 200},      {"seed", 42}};
}

// Generator is node 1 and saver is node 3; the refusals below name node 1.
Prompt music3Graph(Object inputs = music3Inputs()) {
  return {{"1", node("MiniMaxMusic3", std::move(inputs))}, {"3", node("SaveAudio", {{"audio", link("1")}})}};
}

}  // namespace

TEST(PAN2Plan, PlansTheWorkedExample) {
  PlanWorld world;
  // With a models folder present a missing file is refused, so the files must exist before `make`
  // runs.
  world.models(PAN2Plan::files);
  auto plan = PAN2Plan::make(pan2Graph(), world.folders);
  EXPECT_EQ(plan.command, "pan2");
  // The comparison covers order as well as content. `length` leaves as `--frames`, and the
  // whole-number cfg 5 is written "5.0" while width and steps stay without a decimal point.
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--prompt", " a fox ", "--negative", "", "--width", "832", "--height",
                                                 "480", "--frames", "81", "--steps", "30", "--cfg", "5.0", "--seed",
                                                 "7"}));
  EXPECT_EQ(plan.outputs, (std::vector<H3Plan::Output>{{"9", "", "video"}}));
  EXPECT_EQ(plan.h3, "4");
  EXPECT_TRUE(plan.notes.empty());
  EXPECT_FALSE(plan.guide);
}

TEST(PAN2Plan, FirstFrameAddsTheImageAndANote) {
  PlanWorld world;
  auto path = world.input("first.png");
  auto inputs = pan2Inputs();
  inputs["first_frame"] = link("6");
  auto graph = pan2Graph(inputs);
  graph["6"] = node("FrameImage", {{"image", "first.png"}});
  auto plan = PAN2Plan::make(graph, world.withoutModels());
  // The image pair is added after all the other arguments, so checking the last two is enough
  // here.
  EXPECT_EQ(std::vector<std::string>(plan.args.end() - 2, plan.args.end()),
            (std::vector<std::string>{"--image", path}));
  // The note belongs to node 6, which holds the image, not to node 4, which uses it.
  EXPECT_EQ(plan.notes, (std::vector<H3Plan::Note>{{"6", "first frame: scaled to cover 832x480 and centre-cropped"}}));

  graph["4"].inputs["first_frame"] = "6";  // plain text is not a link: ignored
  // Sixteen is the eight flag and value pairs of the worked example, so no `--image` pair was
  // added.
  EXPECT_EQ(PAN2Plan::make(graph, world.withoutModels()).args.size(), 16u);
  // Unlike plain text, a real link to the wrong class of node is refused. The refusal names node
  // 4, which owns the input; bad image names further down are reported on node 6.
  graph["4"].inputs["first_frame"] = link("9");
  EXPECT_REFUSED(PAN2Plan::make(graph, world.withoutModels()), "4", "first_frame must come from a FrameImage node");
  graph["4"].inputs["first_frame"] = link("6");
  // Covers a parent step, an absolute path, no name at all and an embedded NUL. The last needs its
  // explicit length, 9 + 1 + 1 = 11: without it the string would end at the NUL and become
  // first.png, which exists.
  for (const auto& bad : {std::string("../first.png"), std::string("/etc/passwd"), std::string(),
                          std::string("first.png\0x", 11)}) {
    graph["6"].inputs["image"] = bad;
    EXPECT_REFUSED(PAN2Plan::make(graph, world.withoutModels()), "6", "pick an image");
  }
  // A well-formed name without a file gets a message of its own, which names the input folder.
  graph["6"].inputs["image"] = "gone.png";
  EXPECT_REFUSED(PAN2Plan::make(graph, world.withoutModels()), "6", "gone.png isn't in " + world.folders.input);
}

TEST(PAN2Plan, RefusesInputsOutsideItsLimits) {
  PlanWorld world;
  // Each row replaces one input and gives the whole refusal text. Several values break just one
  // rule: 2080 is 65 * 32 and fails only the upper limit, 245 is 4 * 61 + 1 but above 241, and 1
  // is 4 * 0 + 1 but below 5. The height 1e300 has no fraction, yet counts as no whole number
  // because it is far beyond integer range.
  struct Case {
    const char* input;
    JSONValue value;
    std::string message;
  } cases[] = {
      {"prompt", " \n\t", "prompt is empty"},
      {"prompt", 3, "prompt must be text"},
      {"negative", JSONValue(), "negative must be text"},
      {"width", 2080, "width 2080: PAN 2 takes a multiple of 32 from 256 to 2048"},
      {"width", "512", "width must be a whole number"},
      {"height", 1e300, "height must be a whole number"},
      {"length", 245, "length 245: 4n + 1 frames, from 5 to 241"},
      {"length", 4, "length 4: 4n + 1 frames, from 5 to 241"},
      {"length", 1, "length 1: 4n + 1 frames, from 5 to 241"},
      {"steps", 201, "steps must be 1 to 200"},
      {"cfg", 0.5, "cfg must be a number from 1 to 20"},
      {"cfg", 20.5, "cfg must be a number from 1 to 20"},
      {"cfg", "7", "cfg must be a number from 1 to 20"},
      {"cfg", link("4"), "cfg must be a value, not a link"},
      {"seed", -1, "seed must be 0 or more"},
  };
  for (const auto& c : cases) {
    auto inputs = pan2Inputs();
    inputs[c.input] = c.value;
    EXPECT_REFUSED(PAN2Plan::make(pan2Graph(inputs), world.withoutModels()), "4", c.message) << c.input;
  }
  auto inputs = pan2Inputs();
  // An absent key is reported as missing, whereas the null `negative` above is reported as having
  // the wrong type.
  inputs.erase("steps");
  EXPECT_REFUSED(PAN2Plan::make(pan2Graph(inputs), world.withoutModels()), "4", "steps is missing");
  // The limits themselves are accepted: 5 is 4 * 1 + 1, 241 is 4 * 60 + 1, and cfg may equal 20.
  for (int length : {5, 9, 241}) {
    inputs = pan2Inputs();
    inputs["length"] = length;
    inputs["cfg"] = 20;
    EXPECT_NO_THROW(PAN2Plan::make(pan2Graph(inputs), world.withoutModels()));
  }
}

TEST(PAN2Plan, NamesTheFirstMissingModelFileOnlyWithAModelsFolder) {
  PlanWorld world;
  // Only the first file exists, so the refusal has to name the next one that is absent.
  world.model(PAN2Plan::files[0]);
  EXPECT_REFUSED(PAN2Plan::make(pan2Graph(), world.folders), "4",
                 "PAN 2 needs text_encoders/qwen3.5_9b_int8_convrot.safetensors in the models folder (see Models: pan2)");
  // The same graph passes when there is no models folder to look in.
  EXPECT_NO_THROW(PAN2Plan::make(pan2Graph(), world.withoutModels()));
}

TEST(SaveNodes, FollowNumericOrderAndOneModelNode) {
  PlanWorld world;
  auto graph = pan2Graph();
  graph["10"] = node("SaveVideo", {{"video", link("4")}});
  // As text, "10" sorts before "2", so the expected order 2, 9, 10 shows that ids are compared as
  // numbers. The 3 in this link doesn't stop the node from counting as an output.
  graph["2"] = node("SaveVideo", {{"video", link("4", 3)}});
  auto plan = PAN2Plan::make(graph, world.withoutModels());
  EXPECT_EQ(plan.outputs, (std::vector<H3Plan::Output>{{"2", "", "video"}, {"9", "", "video"}, {"10", "", "video"}}));

  graph["5"] = node("PAN2", pan2Inputs());
  // Nodes 2 and 9 still lead to node 4, so the outputs now depend on two generators. The refusal
  // names the second one met, node 5.
  graph["10"].inputs["video"] = link("5");
  EXPECT_REFUSED(PAN2Plan::make(graph, world.withoutModels()), "5", "velmora runs one PAN2 node per prompt");

  // None of these has the shape of a link, which is a text id and a whole number: a fractional
  // index, a missing index, bare text and a numeric id.
  for (auto bad : {link("4", 0.5), JSONValue::array({"4"}), JSONValue("4"), JSONValue::array({4, 0})}) {
    auto broken = pan2Graph();
    broken["9"].inputs["video"] = bad;
    EXPECT_REFUSED(PAN2Plan::make(broken, world.withoutModels()), "9", "video must be connected");
  }
  auto wrong = pan2Graph();
  // This link is well formed but no node 77 exists, which gives a different message from a
  // malformed one.
  wrong["9"].inputs["video"] = link("77");
  EXPECT_REFUSED(PAN2Plan::make(wrong, world.withoutModels()), "9", "video must come from a PAN2 node");
  // The refusal carries no node id because it concerns the whole prompt. It also comes before the
  // model check, since this world's models folder has none of the files.
  EXPECT_EQ(refusal([&] { PAN2Plan::make({{"4", node("PAN2", pan2Inputs())}}, world.folders); }),
            PromptError("Prompt has no outputs (add a Video node)"));
}

TEST(Music3Plan, PlansTheWorkedExample) {
  PlanWorld world;
  world.models(Music3Plan::files);
  auto plan = Music3Plan::make(music3Graph(), world.folders);
  EXPECT_EQ(plan.command, "music3");
  // `top_k` becomes `--top-k`, and cfg keeps its fraction as 3.5.
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--caption", "jazz", "--lyrics", "la la", "--duration", "120",
                                                 "--steps", "50", "--cfg", "3.5", "--top-k", "200", "--seed", "42"}));
  EXPECT_EQ(plan.outputs, (std::vector<H3Plan::Output>{{"3", "", "audio"}}));
  EXPECT_EQ(plan.h3, "1");
}

TEST(Music3Plan, RefusesInputsOutsideItsRanges) {
  PlanWorld world;
  // Durations 0 and 361 lie one step outside the range 1 to 360. The seed `true` is refused as no
  // whole number, not read as 1.
  struct Case {
    const char* input;
    JSONValue value;
    std::string message;
  } cases[] = {
      {"caption", "  ", "caption is empty"},
      {"duration", 0, "duration must be 1 to 360"},
      {"duration", 361, "duration must be 1 to 360"},
      {"duration", 12.5, "duration must be a whole number"},
      {"steps", 101, "steps must be 1 to 100"},
      {"cfg", -0.5, "cfg must be a number from 0 to 10"},
      {"cfg", 10.5, "cfg must be a number from 0 to 10"},
      {"top_k", 16385, "top_k must be 1 to 16384"},
      {"seed", -1, "seed must be 0 to 9223372036854775807"},
      {"seed", true, "seed must be a whole number"},
  };
  for (const auto& c : cases) {
    auto inputs = music3Inputs();
    inputs[c.input] = c.value;
    EXPECT_REFUSED(Music3Plan::make(music3Graph(inputs), world.withoutModels()), "1", c.message) << c.input;
  }
  auto inputs = music3Inputs();
  inputs["lyrics"] = "";
  inputs["cfg"] = 0;
  inputs["duration"] = 360;
  auto plan = Music3Plan::make(music3Graph(inputs), world.withoutModels());
  // Values sit at odd indexes: 3 is the lyrics and 9 is cfg, the fifth pair. A cfg of 0 is the
  // lowest accepted and still gets its decimal point.
  EXPECT_EQ(plan.args[3], "");
  EXPECT_EQ(plan.args[9], "0.0");
  EXPECT_EQ(refusal([&] { Music3Plan::make({{"1", node("MiniMaxMusic3", music3Inputs())}}, world.folders); }),
            PromptError("Prompt has no outputs (add an Audio node)"));
  // No model files were created in this world, so a valid graph is stopped by the first file it
  // needs.
  EXPECT_REFUSED(Music3Plan::make(music3Graph(), world.folders), "1",
                 "MiniMax Music 3 needs text_encoders/minimax_music3_text_encoder_pruned_int8_convrot.safetensors in "
                 "the models folder");
}

TEST(InterpolatePlan, PlansAnUploadedVideo) {
  PlanWorld world;
  // The plan must carry this full path, although the graph holds only the bare file name.
  auto clip = world.input("clip.mp4");
  Prompt graph = {{"2", node("InterpolateVideo", {{"video", "clip.mp4"}, {"fps", 60}})},
                  {"5", node("SaveVideo", {{"video", link("2")}})}};
  auto plan = InterpolatePlan::make(graph, world.withoutModels());
  EXPECT_EQ(plan.command, "interpolate");
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--in", clip, "--fps", "60"}));
  EXPECT_EQ(plan.outputs, (std::vector<H3Plan::Output>{{"5", "", "video"}}));
  EXPECT_EQ(plan.h3, "2");
  // The same graph is refused until the model file is created, then accepted, so the file alone
  // decides.
  EXPECT_REFUSED(InterpolatePlan::make(graph, world.folders), "2",
                 "FILM needs frame_interpolation/film_net_fp16.safetensors in the models folder");
  world.model(InterpolatePlan::file);
  EXPECT_NO_THROW(InterpolatePlan::make(graph, world.folders));
}

TEST(InterpolatePlan, RefusesBadVideosAndRates) {
  PlanWorld world;
  world.input("clip.mp4");
  std::filesystem::create_directories(world.temp.path() / "outside");
  world.temp.write("outside/secret.mp4", "x");
  // The link has an ordinary name inside the input folder but leads out of it. It must get the
  // same refusal as a file that doesn't exist.
  std::filesystem::create_symlink(world.temp.path() / "outside/secret.mp4", world.folders.input + "/link.mp4");
  // Builds a new graph for each call, so one case can't affect the next.
  auto plan = [&](JSONValue video, JSONValue fps) {
    Object inputs = {{"video", video}, {"fps", fps}};
    return InterpolatePlan::make({{"2", node("InterpolateVideo", inputs)}, {"5", node("SaveVideo", {{"video", link("2")}})}},
                                 world.withoutModels());
  };
  // These fail on the value itself, before any file is looked for. Well-formed names that can't be
  // used are refused with the folder named instead.
  for (auto video : {JSONValue("../clip.mp4"), JSONValue(""), JSONValue(3), link("5")}) {
    EXPECT_REFUSED(plan(video, 60), "2", "pick a video");
  }
  EXPECT_REFUSED(plan("link.mp4", 60), "2", "link.mp4 isn't in " + world.folders.input);
  EXPECT_REFUSED(plan("nothere.mp4", 60), "2", "nothere.mp4 isn't in " + world.folders.input);
  // A single message covers wrong type, fraction and range, unlike the separate messages for the
  // PAN2 inputs.
  for (auto fps : {JSONValue(0), JSONValue(241), JSONValue(59.94), JSONValue("60"), JSONValue()}) {
    EXPECT_REFUSED(plan("clip.mp4", fps), "2", "fps must be 1 to 240");
  }
  EXPECT_NO_THROW(plan("clip.mp4", 1));
  EXPECT_NO_THROW(plan("clip.mp4", 240));
  // The class of the linked node is checked first: node 2 has no inputs and the model file is
  // absent, yet the refusal is about the link on node 5.
  Prompt wrong = {{"2", node("PAN2")}, {"5", node("SaveVideo", {{"video", link("2")}})}};
  EXPECT_REFUSED(InterpolatePlan::make(wrong, world.folders), "5", "video must come from an InterpolateVideo node");
}
