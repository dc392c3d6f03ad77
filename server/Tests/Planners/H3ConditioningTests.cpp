/*
 * Checks how the references, frames, keyframes and poses linked to an H3 job become renderer
 * arguments, notes for the user or refusals. A test builds a graph with clip(), adds the nodes its
 * sockets link to, and plans it; the job itself is node 5. PlanWorld supplies the input and model
 * files, and withoutModels() plans with no models directory. A refusal names the node at fault: a
 * conditioning node that doesn't belong, or node 5 when a setting or a link of the job is wrong.
 * Tests often change one graph step by step, so the order of their statements matters.
 */
#include <gtest/gtest.h>

#include "H3Graph.hpp"

using namespace server;
using Object = JSONValue::Object;

namespace {

// Relative to the models directory; world.model() returns the full path that the arguments must
// carry.
const std::string kPosePatch = "model_patches/minimax_h3_fun_controlnet_union_2.0_pruned_int8_convrot.safetensors";

// A graph of the workflow with a 121-frame clip (rounded up to 124 by H3's frame rule).
Prompt clip(const std::string& workflow, Object extra = {}) {
  // Values in `extra` replace the workflow's defaults, so a test spells out only what it changes.
  auto inputs = h3Inputs(workflow);
  for (auto& [key, value] : extra) inputs[key] = value;
  return h3Graph(inputs);
}

}  // namespace

TEST(H3Conditioning, ReferencesImagesThenAudioAndTheLipsyncTrack) {
  PlanWorld world;
  auto face = world.input("face.png");
  auto voice = world.input("voice.wav");
  auto timbre = world.input("timbre.wav");
  // Sockets may have gaps, so image_3 works without the two before it. image_1 holds plain text
  // instead of a link and is ignored.
  auto graph = clip("corvane-h3", {{"image_3", link("13")}, {"audio_1", link("21")}, {"audio_2", link("22")},
                                   {"image_1", "13"}});
  graph["13"] = node("ReferenceImage", {{"image", "face.png"}});
  graph["21"] = node("ReferenceAudio", {{"audio", "voice.wav"}, {"mode", "lipsync"}, {"start", 2.5}});
  graph["22"] = node("ReferenceAudio", {{"audio", "timbre.wav"}});
  auto plan = planVideo(graph, world.withoutModels());
  // The lipsync track's flags come after the timbre reference, although its socket is first.
  EXPECT_EQ(argsAfter(plan.args, "--ref"), (std::vector<std::string>{"--ref", face, "--ref-audio", timbre, "--lipsync",
                                                                     voice, "--lipsync-start", "2.5"}));
  // Node ids follow the sockets, images before audio, not the order of the arguments.
  EXPECT_EQ(plan.references, (std::vector<std::string>{"13", "21", "22"}));
  // The clip's 124 frames last about 5.2 s at 24 fps, so a start of 2.5 s ends at 7.7 s. The
  // lipsync track is numbered <Audio 1>, which moves the timbre reference to 2.
  EXPECT_EQ(plan.notes,
            (std::vector<H3Plan::Note>{
                {"21", "lipsync: 2.5-7.7 s of the track is <Audio 1>, guided from frame 0; the mp4 carries it unchanged"},
                {"5", "timbre audio refs follow the lipsync track: <Audio 2>, ..."}}));

  // The second lipsync node is the one refused. Erasing its mode afterwards makes it a timbre
  // reference again, so the next refusal can only be about the start.
  graph["22"].inputs["mode"] = "lipsync";
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "22", "one lipsync audio per render");
  graph["22"].inputs.erase("mode");
  graph["21"].inputs["start"] = -1;
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "21", "start must be 0 or more seconds");
  graph["21"].inputs["start"] = "soon";  // not a number: from 0
  EXPECT_EQ(argsAfter(planVideo(graph, world.withoutModels()).args, "--lipsync-start")[1], "0.0");

  // Text that is empty, not a string, or a path out of the folder gets the same answer as no
  // choice; only a plain name is looked up and reported as missing.
  struct Case {
    std::string node;
    JSONValue file;
    std::string message;
  } cases[] = {
      {"13", "", "pick a file"},
      {"13", 4, "pick a file"},
      {"13", "../input/face.png", "pick a file"},
      {"13", "/etc/hosts", "pick a file"},
      {"13", "missing.png", "missing.png isn't in " + world.folders.input},
  };
  for (const auto& c : cases) {
    // A copy for each row, so one broken input doesn't reach the next.
    auto broken = graph;
    broken[c.node].inputs["image"] = c.file;
    EXPECT_REFUSED(planVideo(broken, world.withoutModels()), c.node, c.message);
  }
  // The node exists but is of the wrong kind. The socket is at fault, so the refusal names node 5
  // and not node 13.
  graph["5"].inputs["audio_3"] = link("13");
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "5", "audio_3 must come from a ReferenceAudio node");
}

TEST(H3Conditioning, ReferenceSizing) {
  PlanWorld world;
  auto plan = planVideo(clip("corvane-h3", {{"ref_image_size", "max"}}), world.withoutModels());
  EXPECT_EQ(argsAfter(plan.args, "--ref-image-size"), (std::vector<std::string>{"--ref-image-size", "max"}));
  EXPECT_REFUSED(planVideo(clip("corvane-h3", {{"ref_image_size", "min"}}), world.withoutModels()), "5",
                 "ref_image_size is match or max");
  // With these files in place a refusal can't come from a missing model. The adapter's step count
  // goes with the 4 steps asked for.
  world.models({"diffusion_models/h3/minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                "loras/h3/pi-h3/pi_h3_4step_dwd_adapter_int8_convrot.safetensors"});
  EXPECT_REFUSED(planVideo(clip("pi-h3", {{"steps", 4}, {"ref_image_size", "max"}}), world.folders), "5",
                 "pi-h3 sizes references to match the video");
  // No node 40 exists: the guide is refused before its link is followed.
  EXPECT_REFUSED(planVideo(clip("pi-h3", {{"steps", 4}, {"guide", link("40")}}), world.folders), "5",
                 "pi-h3 takes no guide");
}

TEST(H3Conditioning, FirstAndLastFramesMakeImageToVideo) {
  PlanWorld world;
  auto first = world.input("first.png");
  auto last = world.input("last.png");
  world.models({"diffusion_models/h3/minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                "pdd_acc/minimax_h3_fl2va_pdd_acc_8step_comfyui.safetensors",
                "diffusion_models/h3/hyperflow/minimax_h3_fl2va_hyperflow_flash_int8_convrot_comfy.safetensors",
                "diffusion_models/h3/minimax_h3_ref2va_pruned_int8_convrot.safetensors",
                "pdd_acc/minimax_h3_ref2va_pdd_acc_8step_comfyui.safetensors"});
  // The three image nodes are in the graph each time but count only when a socket links to them.
  // That lets one helper serve the cases with no frames too.
  auto frames = [&](const std::string& workflow, Object sockets, Object extra = {}) {
    for (auto& [key, value] : extra) sockets[key] = value;
    auto graph = clip(workflow, sockets);
    graph["31"] = node("FrameImage", {{"image", "first.png"}});
    graph["32"] = node("FrameImage", {{"image", "last.png"}});
    graph["13"] = node("ReferenceImage", {{"image", "first.png"}});
    return graph;
  };
  auto plan = planVideo(frames("h3-i2v", {{"first_frame", link("31")}, {"last_frame", link("32")}}), world.folders);
  EXPECT_EQ(argsAfter(plan.args, "--i2v-first"), (std::vector<std::string>{"--i2v-first", first, "--i2v-last", last}));
  // The last frame of 124 is number 123, counted from 0. The first picture is stretched to the
  // video's size, while the last is cropped.
  EXPECT_EQ(plan.notes, (std::vector<H3Plan::Note>{{"31", "first frame: stretched to 544x960, the clip's frame 0"},
                                                   {"32", "last frame: cropped to 544x960, the clip's frame 123"}}));

  // h3-i2v can't do without a first frame, while hyperflow-h3-fl2va needs one only when a last
  // frame is given. A node the workflow can't use is named itself (31 or 13); a missing frame or a
  // wrong link is put on node 5.
  struct Case {
    std::string workflow;
    Object inputs;
    std::string node, message;
  } cases[] = {
      {"h3-i2v", {{"last_frame", link("32")}}, "5", "h3-i2v needs a first_frame"},
      {"hyperflow-h3-fl2va", {{"last_frame", link("32")}, {"steps", 8}}, "5", "last_frame needs a first_frame"},
      {"h3", {{"first_frame", link("31")}}, "31",
       "first_frame needs the h3-i2v, hyperflow-h3-fl2va, pi-h3, trevik-h3 or corvane-h3 workflow"},
      {"h3-i2v", {{"first_frame", link("31")}, {"image_1", link("13")}}, "13",
       "h3-i2v takes no references, only first_frame and last_frame"},
      {"h3-i2v", {{"first_frame", link("31")}, {"guide", link("40")}}, "5", "h3-i2v takes no guide"},
      {"h3-i2v", {{"first_frame", link("13")}}, "5", "first_frame must come from a FrameImage node"},
  };
  for (const auto& c : cases) {
    EXPECT_REFUSED(planVideo(frames(c.workflow, c.inputs), world.folders), c.node, c.message) << c.message;
  }
  // With no socket linked this workflow falls back to the prompt alone and says so in a note.
  plan = planVideo(frames("hyperflow-h3-fl2va", {{"steps", 8}}), world.folders);
  EXPECT_EQ(plan.notes, (std::vector<H3Plan::Note>{{"5", "no frames: H3 renders from the prompt alone"}}));
  EXPECT_TRUE(argsAfter(plan.args, "--i2v-first").empty());
  // corvane-h3 renders image to video when given a frame.
  plan = planVideo(frames("corvane-h3", {{"first_frame", link("31")}}), world.withoutModels());
  EXPECT_EQ(argsAfter(plan.args, "--i2v-first"), (std::vector<std::string>{"--i2v-first", first}));
}

TEST(H3Conditioning, PiH3TakesReferencesOrFrames) {
  PlanWorld world;
  world.input("a.png");
  // No fl2va file is present, so the plan can succeed only with the ref2va one.
  world.models({"diffusion_models/h3/minimax_h3_ref2va_pruned_bf16.safetensors",
                "loras/h3/pi-h3/pi_h3_2step_dwd_adapter_int8_convrot.safetensors"});
  auto graph = clip("pi-h3", {{"steps", 2}, {"image_1", link("13")}});
  graph["13"] = node("ReferenceImage", {{"image", "a.png"}});
  graph["31"] = node("FrameImage", {{"image", "a.png"}});
  auto plan = planVideo(graph, world.folders);
  // Linked references switch pi-h3 to the ref2va tower.
  EXPECT_EQ(argsAfter(plan.args, "--unet")[1],
            *world.folders.models + "/diffusion_models/h3/minimax_h3_ref2va_pruned_bf16.safetensors");
  EXPECT_TRUE(plan.notes.empty());
  // References or frames work alone; with both, the frame is the one refused.
  graph["5"].inputs["first_frame"] = link("31");
  EXPECT_REFUSED(planVideo(graph, world.folders), "31", "pi-h3 takes references or frames, not both");
}

TEST(H3Conditioning, KeyframesResolveNegativeIndicesFromTheEnd) {
  PlanWorld world;
  auto key = world.input("key.png");
  auto graph = clip("trevik-h3", {{"length", 121}, {"keyframe_1", link("41")}, {"keyframe_2", link("42")}});
  // Without frame_idx a keyframe sits at frame 0.
  graph["41"] = node("GuideImage", {{"image", "key.png"}});
  graph["42"] = node("GuideImage", {{"image", "key.png"}, {"frame_idx", -1}});
  graph["31"] = node("FrameImage", {{"image", "key.png"}});
  world.model("diffusion_models/h3/TrevikH3-V1.safetensors");
  auto plan = planVideo(graph, world.folders);
  // The argument keeps -1 as written, while the note below gives the resolved frame, 124 - 1 =
  // 123.
  EXPECT_EQ(argsAfter(plan.args, "--keyframe"),
            (std::vector<std::string>{"--keyframe", key + "@0", "--keyframe", key + "@-1"}));
  // The first note isn't about keyframes, so the comparison starts at the second.
  EXPECT_EQ(std::vector<H3Plan::Note>(plan.notes.begin() + 1, plan.notes.end()),
            (std::vector<H3Plan::Note>{{"41", "keyframe: cropped to cover 544x960, held at the clip's frame 0"},
                                       {"42", "keyframe: cropped to cover 544x960, held at the clip's frame 123"}}));

  // The 121 frames asked for become 124, so 0 to 123 and -1 to -124 are valid, and 124 and -125
  // are each one step too far. -124 resolves to 124 - 124 = 0, where node 41 already is:
  // duplicates are found after resolving. For h3 the first keyframe node is named, since none is
  // allowed there.
  struct Case {
    std::string workflow;
    Object keyframe2;
    Object extra;
    std::string node, message;
  } cases[] = {
      {"trevik-h3", {{"image", "key.png"}, {"frame_idx", 124}}, {}, "42",
       "frame_idx 124 is outside the clip's 124 frames (0 to 123, or -1 to -124 from the end)"},
      {"trevik-h3", {{"image", "key.png"}, {"frame_idx", -125}}, {}, "42",
       "frame_idx -125 is outside the clip's 124 frames (0 to 123, or -1 to -124 from the end)"},
      {"trevik-h3", {{"image", "key.png"}, {"frame_idx", 2.5}}, {}, "42", "frame_idx must be a whole number"},
      {"trevik-h3", {{"image", "key.png"}, {"frame_idx", -124}}, {}, "42",
       "another GuideImage (node 41) is already at frame 0"},
      {"trevik-h3", {{"image", "..\\..//x.png"}}, {}, "42", "pick an image"},
      {"h3", {{"image", "key.png"}}, {}, "41", "GuideImage keyframes need the trevik-h3 or corvane-h3 workflow"},
      {"corvane-h3", {{"image", "key.png"}}, {{"first_frame", link("31")}}, "31",
       "FrameImage makes corvane-h3 image to video, which takes no GuideImage; pin frames with GuideImage alone"},
  };
  // Files for the other workflows in the table, so that the rows fail on their conditioning and
  // not on a missing model.
  world.models({"diffusion_models/h3/corvane_00001.safetensors",
                "diffusion_models/h3/minimax_h3_ref2va_pruned_bf16.safetensors",
                "pdd_acc/minimax_h3_ref2va_pdd_acc_8step_comfyui.safetensors"});
  for (const auto& c : cases) {
    auto broken = graph;
    broken["5"].inputs["workflow"] = c.workflow;
    // Replaces all of node 42's inputs, so a row without frame_idx puts it at frame 0.
    broken["42"].inputs = c.keyframe2;
    for (auto& [key, value] : c.extra) broken["5"].inputs[key] = value;
    EXPECT_REFUSED(planVideo(broken, world.folders), c.node, c.message) << c.message;
  }
  // The rows changed copies, so the graph is still the valid one from above and this link is its
  // only fault.
  graph["5"].inputs["keyframe_1"] = link("31");
  EXPECT_REFUSED(planVideo(graph, world.folders), "5", "keyframe_1 must come from a GuideImage node");
}

TEST(H3Conditioning, PosesAreWrittenInFrameOrderWithTheirWeights) {
  PlanWorld world;
  auto pose = world.input("pose.png");
  // The sockets and the frames run in opposite orders: pose_1 is at frame 20 and pose_2 at frame
  // 0.
  auto graph = clip("corvane-h3", {{"length", 22}, {"pose_2", link("52")}, {"pose_1", link("51")}});
  graph["51"] = node("PoseImage", {{"image", "pose.png"}, {"frame_idx", 20}});
  graph["52"] = node("PoseImage", {{"image", "pose.png"}, {"frame_idx", 0}});
  // Node 52 is named although it is on the second socket, because poses are handled by frame.
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "52", "PoseImage needs the models directory");
  // The world is filled one file at a time: first the workflow's own model, so that the next
  // refusal is about the pose patch, then the patch itself.
  world.model("diffusion_models/h3/corvane_00001.safetensors");
  EXPECT_REFUSED(planVideo(graph, world.folders), "52",
                 "PoseImage needs minimax_h3_fun_controlnet_union_2.0_pruned_int8_convrot.safetensors (see Models)");
  auto patch = world.model(kPosePatch);
  auto plan = planVideo(graph, world.folders);
  // Seven weights span the 22 frames: full near the poses at both ends, falling to 0.333 midway.
  // The poses follow in frame order, 0 before 20.
  EXPECT_EQ(argsAfter(plan.args, "--control"),
            (std::vector<std::string>{"--control", patch, "--pose-weights",
                                      "1.000,1.000,0.667,0.333,0.667,1.000,1.000", "--pose", pose + "@0", "--pose",
                                      pose + "@20"}));
  // Frame 20 at 24 fps is 0.83 s, shown as 0.8.
  EXPECT_EQ(plan.notes, (std::vector<H3Plan::Note>{
                            {"52", "pose: fitted inside 544x960, acts around the clip's frame 0 (0.0 s)"},
                            {"51", "pose: fitted inside 544x960, acts around the clip's frame 20 (0.8 s)"}}));

  // The value is written with at least one decimal, so 10 becomes 10.0, and 10 itself is allowed.
  for (auto [strength, text] : {std::pair<double, const char*>{1.5, "1.5"}, {10, "10.0"}, {0.25, "0.25"}}) {
    graph["5"].inputs["pose_strength"] = strength;
    EXPECT_EQ(argsAfter(planVideo(graph, world.folders).args, "--pose-strength")[1], text);
  }
  // Zero is outside the range, and a number sent as text is refused, not converted.
  for (auto bad : {JSONValue(0), JSONValue(10.5), JSONValue("2")}) {
    graph["5"].inputs["pose_strength"] = bad;
    EXPECT_REFUSED(planVideo(graph, world.folders), "5", "pose_strength must be above 0, at most 10");
  }
  // A strength of 1 is the default and adds no flag.
  graph["5"].inputs["pose_strength"] = 1;
  EXPECT_TRUE(argsAfter(planVideo(graph, world.folders).args, "--pose-strength").empty());
  // -22 in a 22-frame clip is frame 0, where node 52 already is. With the frames equal, the pose
  // on the first socket keeps its place and node 52 is refused.
  graph["51"].inputs["frame_idx"] = -22;
  EXPECT_REFUSED(planVideo(graph, world.folders), "52", "another PoseImage (node 51) is already at frame 0");
  // The clash at frame 0 is still in the graph, so this refusal shows that the workflow is checked
  // before duplicates are.
  graph["5"].inputs["workflow"] = "h3-tiny";
  graph["5"].inputs["steps"] = 4;
  world.model("diffusion_models/h3/h3-tiny/minimax_h3_tiny_17b_fewstep_ref2va_int8_convrot.safetensors");
  EXPECT_REFUSED(planVideo(graph, world.folders), "51", "PoseImage poses need the trevik-h3 or corvane-h3 workflow");
}
