/*
 * Checks how the graph of an H3 video node becomes the command line, notes and outputs of a plan.
 * A PlanWorld supplies temporary input and models folders; a test writes just the files its case
 * needs, plans the graph and compares arguments in their exact order, or the node id and message
 * of a refusal. Planning with withoutModels() skips the file lookup, while an existing but empty
 * models folder makes missing files a refusal. Several tests change one graph step by step, so
 * their blocks depend on order.
 */
#include <gtest/gtest.h>

#include "../ServerCore/SafetensorsFixture.hpp"
#include "H3Graph.hpp"

using namespace server;
using Object = JSONValue::Object;

namespace {

// Either encoder will do for a video plan. With both in the folder int8 is taken, unless the graph
// asks for the nvfp4 one.
const std::string kInt8Encoder = "text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors";
const std::string kNvfp4Encoder = "text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors";

}  // namespace

// Rounding goes up to the next 17k + 5: 6 becomes 17 + 5 = 22 and 40 becomes 3 x 17 + 5 = 56,
// while anything below 5 gives 5. INT64_MAX leaves 8 when divided by 17, so the next valid count
// would overflow, and the value is returned unchanged instead.
TEST(H3VideoPlan, FramesRoundUpTo17kPlus5) {
  std::pair<int64_t, int64_t> cases[] = {{-3, 5}, {4, 5}, {5, 5}, {6, 22}, {22, 22}, {23, 39}, {40, 56}, {124, 124}};
  for (auto [length, frames] : cases) EXPECT_EQ(H3VideoPlan::frames(length), frames) << length;
  EXPECT_EQ(H3VideoPlan::frames(INT64_MAX), INT64_MAX);
}

TEST(H3VideoPlan, CorvanePlansWithAndWithoutAModelsFolder) {
  PlanWorld world;
  // With no models folder the plan still succeeds, but has no --unet or --clip.
  auto bare = planVideo(h3Graph(), world.withoutModels());
  EXPECT_EQ(bare.command, "h3");
  EXPECT_EQ(bare.args, concat(h3Head(), {"--steps", "10"}));
  EXPECT_EQ(bare.notes, (std::vector<H3Plan::Note>{{"5", "no references: H3 renders from the prompt alone"}}));
  EXPECT_EQ(bare.outputs, (std::vector<H3Plan::Output>{{"9", "", "video"}}));
  EXPECT_EQ(bare.h3, "5");
  EXPECT_FALSE(bare.refine);
  EXPECT_FALSE(bare.guide);
  EXPECT_FALSE(bare.followUp);

  // The models folder exists here but is empty, so the plan is refused. The message asks for the
  // int8 file, the preferred one.
  EXPECT_REFUSED(planVideo(h3Graph(), world.folders), "5",
                 "corvane-h3 needs corvane_00001-int8-convrot.safetensors (see Models)");
  // The bf16 weights are accepted while they are alone. Adding the int8 file below switches --unet
  // to it, with nothing else in the arguments changed.
  auto bf16 = world.model("diffusion_models/h3/corvane_00001.safetensors");
  auto encoder = world.model(kInt8Encoder);
  EXPECT_EQ(planVideo(h3Graph(), world.folders).args, concat(h3Head(), {"--steps", "10", "--unet", bf16, "--clip", encoder}));
  auto int8 = world.model("diffusion_models/h3/corvane_00001-int8-convrot.safetensors");
  EXPECT_EQ(planVideo(h3Graph(), world.folders).args, concat(h3Head(), {"--steps", "10", "--unet", int8, "--clip", encoder}));
}

// Pins the full command line of each workflow listed. Where steps choose the schedule, the sigma
// list is one longer than the step count: hyperflow-h3 at 6 steps has 7 values and h3-tiny at 4
// has 5. The trevik-h3 list has 7 values although 3 steps are asked for, so that workflow's
// schedule doesn't follow the input.
TEST(H3VideoPlan, EachWorkflowWritesItsModelAndSamplingOptions) {
  struct Case {
    std::string workflow;
    int64_t steps;
    std::vector<std::string> files;  // below the models folder; the first is the DiT
    std::vector<std::string> tail;   // after --unet <dit> --clip <encoder>; "{models}" is the folder
  } cases[] = {
      {"h3", 3, {"diffusion_models/h3/minimax_h3_ref2va_pruned_bf16.safetensors", "pdd_acc/minimax_h3_ref2va_pdd_acc_8step_comfyui.safetensors"}, {}},
      {"trevik-h3", 3, {"diffusion_models/h3/TrevikH3-V1.safetensors"},
       {"--sampler", "lcm", "--sigmas", "1.0,0.972973,0.923077,0.8,0.571429,0.333333,0.0"}},
      {"hyperflow-h3", 6, {"diffusion_models/h3/hyperflow/minimax_h3_ref2va_hyperflow_flash_int8_convrot_comfy.safetensors"},
       {"--sigmas", "1.0,0.98265594,0.91464257,0.6747557,0.38522375,0.15905532,0.0"}},
      {"hyperflow-h3-fl2va", 8, {"diffusion_models/h3/hyperflow/minimax_h3_fl2va_hyperflow_flash_int8_convrot_comfy.safetensors"},
       {"--sigmas", "1.0,0.9939098,0.9842875,0.96606374,0.9230769,0.8349424,0.69685203,0.4687533,0.0"}},
      {"h3-tiny", 4, {"diffusion_models/h3/h3-tiny/minimax_h3_tiny_17b_fewstep_ref2va_int8_convrot.safetensors"},
       {"--sigmas", "1.0,0.972973,0.9230769,0.8,0.0"}},
      {"pi-h3", 4, {"diffusion_models/h3/minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                    "loras/h3/pi-h3/pi_h3_4step_dwd_adapter_int8_convrot.safetensors"},
       {"--adapter", "{models}/loras/h3/pi-h3/pi_h3_4step_dwd_adapter_int8_convrot.safetensors", "--scheduler", "piflow",
        "--steps", "4", "--dwd", "on", "--vsa-start", "0"}},
  };
  for (const auto& c : cases) {
    // Every case gets a fresh world, so files written for one workflow can't satisfy another.
    PlanWorld world;
    world.models(c.files);
    auto encoder = world.model(kInt8Encoder);
    auto inputs = h3Inputs(c.workflow);
    inputs["steps"] = c.steps;
    std::vector<std::string> expected = concat(h3Head(), {"--unet", *world.folders.models + "/" + c.files[0]});
    // Only h3 passes its second file as --pdd, and it sits between --unet and --clip. The second
    // file of pi-h3 comes after --clip, as the --adapter in its tail.
    if (c.workflow == "h3") expected = concat(expected, {"--pdd", *world.folders.models + "/" + c.files[1]});
    expected = concat(expected, {"--clip", encoder});
    // The models folder is a temporary path known only at run time, so the table holds a marker.
    // Dropping its 8 characters leaves "/loras/...", which is appended to the real folder.
    for (auto item : c.tail) {
      if (item.rfind("{models}", 0) == 0) item = *world.folders.models + item.substr(8);
      expected.push_back(item);
    }
    EXPECT_EQ(planVideo(h3Graph(inputs), world.folders).args, expected) << c.workflow;
  }
}

// Each row spoils one input of a valid node and expects node 5 to be blamed. Hints for sizes round
// up to a multiple of 32 and never go below 32, so 33 suggests 64 and -64 suggests 32. The width
// 9007199254740994 is 2^53 + 2 and its hint is exactly 2^53 + 32, so the rounding must be done on
// integers. 1e19 is beyond int64_t and counts as not whole.
TEST(H3VideoPlan, RefusesCoreInputsOnTheH3Node) {
  PlanWorld world;
  struct Case {
    std::string workflow;
    const char* input;
    JSONValue value;
    std::string message;
  } cases[] = {
      {"corvane-h3", "prompt", "  \n", "prompt is empty"},
      {"corvane-h3", "prompt", 7, "prompt is empty"},
      {"corvane-h3", "prompt", link("9"), "prompt must be a value, not a link"},
      {"corvane-h3", "width", 0, "width 0: velmora needs a multiple of 32 (try 32)"},
      {"corvane-h3", "width", 33, "width 33: velmora needs a multiple of 32 (try 64)"},
      {"corvane-h3", "width", 100, "width 100: velmora needs a multiple of 32 (try 128)"},
      {"corvane-h3", "width", -64, "width -64: velmora needs a multiple of 32 (try 32)"},
      {"corvane-h3", "width", 9007199254740994.0,
       "width 9007199254740994: velmora needs a multiple of 32 (try 9007199254741024)"},
      {"corvane-h3", "width", 1.5, "width must be a whole number"},
      {"corvane-h3", "height", 1e19, "height must be a whole number"},
      {"corvane-h3", "length", 4, "length must be at least 5 frames"},
      {"corvane-h3", "length", "124", "length must be a whole number"},
      {"corvane-h3", "workflow", "H3", "workflow H3: pick corvane-h3 or h3 or pika-h3 or prism-h3 or trevik-h3 or "
                                       "hyperflow-h3 or hyperflow-h3-fl2va or h3-i2v or pi-h3 or h3-tiny"},
      {"corvane-h3", "workflow", 3, "workflow : pick corvane-h3 or h3 or pika-h3 or prism-h3 or trevik-h3 or "
                                    "hyperflow-h3 or hyperflow-h3-fl2va or h3-i2v or pi-h3 or h3-tiny"},
      {"corvane-h3", "seed", -1, "seed must be 0 or more"},
      {"corvane-h3", "steps", 0, "steps must be at least 1"},
      {"prism-h3", "steps", 0, "prism-h3 needs a checkpoint from the models folder"},
      {"pi-h3", "checkpoint", "diffusion_models/x.safetensors",
       "pi-h3 runs its adapters on the stock fl2va tower: leave checkpoint on auto"},
      {"h3", "steps", 3, "h3 needs the models directory"},
      {"corvane-h3", "checkpoint", "checkpoints/a.safetensors", "checkpoint needs the models directory"},
  };
  // No models folder is given, so the rows that need one are refused for that reason. The others
  // show which checks come first: pi-h3 turns down a named checkpoint before it asks for a folder.
  for (const auto& c : cases) {
    auto inputs = h3Inputs(c.workflow);
    inputs[c.input] = c.value;
    EXPECT_REFUSED(planVideo(h3Graph(inputs), world.withoutModels()), "5", c.message) << c.input;
  }
  // An absent input has its own message, different from one of the wrong type.
  auto inputs = h3Inputs();
  inputs.erase("seed");
  EXPECT_REFUSED(planVideo(h3Graph(inputs), world.withoutModels()), "5", "seed is missing");
}

// Step counts are checked per workflow. The h3-tiny rows sit just outside its range of 4 to 8. For
// pi-h3, 3 is not a valid count, while 2 is valid and fails only because its 2-step adapter isn't
// in the folder.
TEST(H3VideoPlan, StepRulesPerWorkflow) {
  PlanWorld world;
  world.models({"diffusion_models/h3/minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                "diffusion_models/h3/hyperflow/minimax_h3_ref2va_hyperflow_flash_int8_convrot_comfy.safetensors",
                "diffusion_models/h3/h3-tiny/minimax_h3_tiny_17b_fewstep_ref2va_int8_convrot.safetensors",
                "diffusion_models/h3/minimax_h3_ref2va_pruned_int8_convrot.safetensors"});
  struct Case {
    std::string workflow;
    JSONValue steps;
    std::string message;
  } cases[] = {
      {"h3-tiny", 9, "h3-tiny runs 4 to 8 steps"},
      {"h3-tiny", 3, "h3-tiny runs 4 to 8 steps"},
      {"pi-h3", 3, "pi-h3 runs 2 or 4 steps"},
      {"pi-h3", 2, "pi-h3 needs pi_h3_2step_dwd_adapter_int8_convrot.safetensors (see Models)"},
      {"hyperflow-h3", 7, "hyperflow-h3 runs 6 or 8 steps"},
      {"hyperflow-h3", 2.5, "steps must be a whole number"},
      {"pika-h3", 1, "pika-h3 needs Pika's LoRA on lora_1"},
  };
  for (const auto& c : cases) {
    auto inputs = h3Inputs(c.workflow);
    inputs["steps"] = c.steps;
    EXPECT_REFUSED(planVideo(h3Graph(inputs), world.folders), "5", c.message) << c.workflow;
  }
  // The missing steps raise no complaint, and the h3 DiT is found, so planning gets as far as the
  // absent acceleration file.
  auto inputs = h3Inputs("h3");
  inputs.erase("steps");  // h3 reads no steps
  EXPECT_REFUSED(planVideo(h3Graph(inputs), world.folders), "5",
                 "h3 needs minimax_h3_ref2va_pdd_acc_8step_comfyui.safetensors (see Models)");
}

// A length already of the form 17k + 5 adds no rounding note, so the single note left is the one
// about having no references.
TEST(H3VideoPlan, LengthIsPassedAsEnteredWithARoundingNote) {
  PlanWorld world;
  for (int length : {5, 22, 39}) {
    auto inputs = h3Inputs();
    inputs["length"] = length;
    auto notes = planVideo(h3Graph(inputs), world.withoutModels()).notes;
    EXPECT_EQ(notes.size(), 1u) << length;
  }
  auto inputs = h3Inputs();
  inputs["length"] = 40;
  auto planned = planVideo(h3Graph(inputs), world.withoutModels());
  // Index 7 is the value after --length. The argument keeps the 40 that was typed; only the note
  // tells the user about 56, and it comes ahead of the other notes.
  EXPECT_EQ(planned.args[7], "40");
  EXPECT_EQ(planned.notes.front(), (H3Plan::Note{"5", "H3 renders 17k + 5 frames: 40 rounds up to 56 (2.3 s)"}));
}

// The older lane input counts only when workflow is absent. No lane, "Corvane" and a lane that
// isn't text all give the corvane-h3 plan.
TEST(H3VideoPlan, WithoutAWorkflowTheLaneDecides) {
  PlanWorld world;
  auto inputs = h3Inputs();
  inputs.erase("workflow");
  EXPECT_EQ(planVideo(h3Graph(inputs), world.withoutModels()).args, concat(h3Head(), {"--steps", "10"}));
  inputs["lane"] = "Corvane";
  EXPECT_EQ(planVideo(h3Graph(inputs), world.withoutModels()).args, concat(h3Head(), {"--steps", "10"}));
  inputs["lane"] = 5;
  EXPECT_EQ(planVideo(h3Graph(inputs), world.withoutModels()).args, concat(h3Head(), {"--steps", "10"}));
  // The match is case-sensitive: "corvane" selects h3 instead. Erasing steps is harmless there, as
  // the refusal is about the models directory.
  inputs["lane"] = "corvane";
  inputs.erase("steps");
  EXPECT_REFUSED(planVideo(h3Graph(inputs), world.withoutModels()), "5", "h3 needs the models directory");
}

// Two outputs lead to two H3 nodes. They are followed in id order, 2 before 10, so node 5 is taken
// first and node 6 is the one refused.
TEST(H3VideoPlan, OutputsNameOneH3Node) {
  PlanWorld world;
  Prompt graph = {{"5", node("H3", h3Inputs())},
                  {"6", node("H3", h3Inputs())},
                  {"10", node("SaveVideo", {{"video", link("6")}})},
                  {"2", node("SaveVideo", {{"video", link("5")}})}};
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "6", "velmora runs one H3 node per prompt");
  // Node 6 stays in the graph with no output linked to it and no longer matters: only H3 nodes
  // that an output links to are counted.
  graph["10"].inputs["video"] = link("5");
  EXPECT_EQ(planVideo(graph, world.withoutModels()).outputs,
            (std::vector<H3Plan::Output>{{"2", "", "video"}, {"10", "", "video"}}));
  // An unconnected output and a link to an id that isn't in the graph are told apart, and both are
  // blamed on the output node.
  graph["2"].inputs.clear();
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "2", "video must be connected");
  graph["2"].inputs["video"] = link("77");
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "2", "video must come from an H3 node");
  // The models folder is empty too, so this also shows that outputs are checked before model
  // files.
  EXPECT_EQ(refusal([&] { planVideo({{"5", node("H3", h3Inputs())}}, world.folders); }),
            PromptError("Prompt has no outputs (add a Video node)"));
}

// A named checkpoint must be one the scan of the models folder lists, under the same relative
// path. The prism-h3 schedule has 9 sigmas, for 8 steps, although the inputs say 10.
TEST(H3VideoPlan, NamedCheckpointsComeFromTheScan) {
  PlanWorld world;
  std::filesystem::create_directories(*world.folders.models + "/checkpoints");
  std::filesystem::create_directories(*world.folders.models + "/unet");
  auto good = *world.folders.models + "/checkpoints/mine.safetensors";
  // The scan reads tensor names and types, so small made-up tensors will do. The second file
  // differs only in its F64 weights, which are recognised but refused by type.
  writeSafetensors(good, {{"adaln_t_table", "BF16", {2, 2}, ""}, {"blocks.0.attn.weight", "BF16", {4, 4}, ""}});
  writeSafetensors(*world.folders.models + "/unet/odd.safetensors",
                   {{"adaln_t_table", "BF16", {2, 2}, ""}, {"blocks.0.attn.weight", "F64", {4, 4}, ""}});
  auto inputs = h3Inputs("prism-h3");
  inputs["checkpoint"] = "checkpoints/mine.safetensors";
  // No text encoder was written, and the plan leaves out --clip rather than refusing.
  EXPECT_EQ(planVideo(h3Graph(inputs), world.folders).args,
            concat(h3Head(), {"--unet", good, "--sigmas",
                              "1.0,0.9898054,0.96860987,0.93271464,0.871939,0.7635054,0.563135,0.23529413,0.0"}));
  inputs["checkpoint"] = "unet/odd.safetensors";
  EXPECT_REFUSED(planVideo(h3Graph(inputs), world.folders), "5", "checkpoint unet/odd.safetensors: F64 weights aren't supported");
  // This path leads to the same good file, but its spelling isn't the one listed, so it is refused
  // as unknown.
  inputs["checkpoint"] = "checkpoints/../checkpoints/mine.safetensors";
  EXPECT_REFUSED(planVideo(h3Graph(inputs), world.folders), "5",
                 "checkpoint checkpoints/../checkpoints/mine.safetensors isn't an H3 DiT under diffusion_models, "
                 "checkpoints, unet in the models folder");
  inputs = h3Inputs();
  inputs["checkpoint"] = link("9");  // a link counts as auto
  world.model("diffusion_models/h3/corvane_00001.safetensors");
  // Two entries are --unet and its path, so the stock file was chosen and nothing follows it.
  EXPECT_EQ(argsAfter(planVideo(h3Graph(inputs), world.folders).args, "--unet").size(), 2u);
}

// Encoders are added one by one to show the order of choice: none gives no --clip, nvfp4 alone is
// used, and int8 replaces it once present. Image plans prefer the other way round.
TEST(H3VideoPlan, TextEncoderChoice) {
  PlanWorld world;
  auto dit = world.model("diffusion_models/h3/corvane_00001.safetensors");
  EXPECT_EQ(argsAfter(planVideo(h3Graph(), world.folders).args, "--unet"), (std::vector<std::string>{"--unet", dit}));
  auto nvfp4 = world.model(kNvfp4Encoder);
  EXPECT_EQ(argsAfter(planVideo(h3Graph(), world.folders).args, "--clip"), (std::vector<std::string>{"--clip", nvfp4}));
  auto int8 = world.model(kInt8Encoder);
  EXPECT_EQ(argsAfter(planVideo(h3Graph(), world.folders).args, "--clip"), (std::vector<std::string>{"--clip", int8}));
  // The H3Nvfp4TextEncoder node has no links. Its presence in the graph is enough to override the
  // int8 preference.
  auto graph = h3Graph();
  graph["12"] = node("H3Nvfp4TextEncoder");
  EXPECT_EQ(argsAfter(planVideo(graph, world.folders).args, "--clip"), (std::vector<std::string>{"--clip", nvfp4}));
  // The int8 file is still there, but an explicit request doesn't fall back to it. The refusal
  // names node 12, which made the request.
  std::filesystem::remove(nvfp4);
  EXPECT_REFUSED(planVideo(graph, world.folders), "12", "needs qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors (see Models)");
}

// LoRAs are written in slot order as path:strength, ahead of the sampler options. Empty slots are
// allowed, since lora_1 is unset here, and a missing strength becomes 1.0.
TEST(H3VideoPlan, LoRAsFromLinkedNodes) {
  PlanWorld world;
  world.models({"diffusion_models/h3/minimax_h3_ref2va_pruned_int8_convrot.safetensors", kInt8Encoder});
  auto pika = world.model("loras/pika.safetensors");
  auto style = world.model("loras/sub/style.safetensors");
  auto inputs = h3Inputs("pika-h3");
  inputs["lora_2"] = link("30");
  inputs["lora_3"] = "31";  // plain text: skipped
  inputs["lora_4"] = link("31");
  auto graph = h3Graph(inputs);
  graph["30"] = node("LoRA", {{"lora", "pika.safetensors"}, {"strength", 0.75}});
  graph["31"] = node("LoRA", {{"lora", "sub/style.safetensors"}});
  EXPECT_EQ(argsAfter(planVideo(graph, world.folders).args, "--lora"),
            (std::vector<std::string>{"--lora", pika + ":0.75", "--lora", style + ":1.0", "--sampler", "lcm", "--sigmas",
                                      "1.0,0.972973,0.923077,0.8,0.571429,0.333333,0.0"}));
  struct Case {
    JSONValue file;
    JSONValue strength;
    std::string node, message;
  } cases[] = {
      {"../pika.safetensors", 1, "30", "pick a LoRA"},
      {"/abs.safetensors", 1, "30", "pick a LoRA"},
      {"", 1, "30", "pick a LoRA"},
      {JSONValue(), 1, "30", "pick a LoRA"},
      {"none.safetensors", 1, "30", "none.safetensors isn't in the loras folder"},
      {"pika.safetensors", "1", "30", "strength must be a number"},
  };
  // Each case breaks a copy, so the graph stays valid for the checks after the loop. Names that
  // are absolute or climb out of the folder are refused before any file lookup.
  for (const auto& c : cases) {
    auto broken = graph;
    broken["30"].inputs = {{"lora", c.file}, {"strength", c.strength}};
    EXPECT_REFUSED(planVideo(broken, world.folders), c.node, c.message);
  }
  // Node 9 is a SaveVideo. The slot with the bad link belongs to node 5, so 5 is blamed and not
  // the linked node.
  graph["5"].inputs["lora_1"] = link("9");
  EXPECT_REFUSED(planVideo(graph, world.folders), "5", "lora_1 must come from a LoRA node");
  // With the bad link gone the only thing wrong is the absent models folder, which is reported on
  // node 5 before the LoRA nodes are faulted.
  graph["5"].inputs.erase("lora_1");
  EXPECT_REFUSED(planVideo(graph, world.withoutModels()), "5", "pika-h3 needs the models directory");
}

// Links to model files kept elsewhere count as files, and the arguments hold the link's own path,
// not its target. The one-letter contents show that stock files are found by name, without reading
// their tensors.
TEST(H3VideoPlan, SymlinkedModelFilesCount) {
  PlanWorld world;
  world.temp.write("store/dit.safetensors", "x");
  world.temp.write("store/pika.safetensors", "x");
  std::filesystem::create_directories(*world.folders.models + "/diffusion_models/h3");
  std::filesystem::create_directories(*world.folders.models + "/loras");
  auto dit = *world.folders.models + "/diffusion_models/h3/corvane_00001.safetensors";
  std::filesystem::create_symlink(world.temp.path() / "store/dit.safetensors", dit);
  std::filesystem::create_symlink(world.temp.path() / "store/pika.safetensors", *world.folders.models + "/loras/pika.safetensors");
  auto graph = h3Graph();
  graph["5"].inputs["lora_1"] = link("30");
  graph["30"] = node("LoRA", {{"lora", "pika.safetensors"}});
  auto args = planVideo(graph, world.folders).args;
  EXPECT_EQ(argsAfter(args, "--unet"), (std::vector<std::string>{"--unet", dit, "--lora",
                                                                  *world.folders.models + "/loras/pika.safetensors:1.0"}));
  // Only the target is deleted. The link stays in the loras folder, so a listing of names alone
  // would still find it.
  std::filesystem::remove(world.temp.path() / "store/pika.safetensors");  // a dangling link is no file
  EXPECT_REFUSED(planVideo(graph, world.folders), "30", "pika.safetensors isn't in the loras folder");
}

// The limit 1700005 is itself a valid count, 17 x 100000 + 5. The patch weights are in the folder,
// so the refusal comes from the length and not from a missing file.
TEST(H3VideoPlan, PosesInAClipTooLongForItsWeightsAreRefused) {
  PlanWorld world;
  world.input("pose.png");
  world.models({"diffusion_models/h3/corvane_00001.safetensors",
                "model_patches/minimax_h3_fun_controlnet_union_2.0_pruned_int8_convrot.safetensors"});
  auto graph = h3Graph();
  // As a double, 9e15 is below 2^53 and therefore exact, so it passes as a whole number.
  graph["5"].inputs["length"] = 9e15;
  graph["5"].inputs["pose_1"] = link("51");
  graph["51"] = node("PoseImage", {{"image", "pose.png"}});
  EXPECT_REFUSED(planVideo(graph, world.folders), "51", "PoseImage poses need a clip of at most 1700005 frames");
  // Without the pose the same length plans, so the limit belongs to poses alone. The argument is
  // written as plain digits, not in exponent form.
  graph["5"].inputs.erase("pose_1");
  EXPECT_EQ(planVideo(graph, world.folders).args[7], "9000000000000000");
}
