/*
 * Checks the plans made for still images by the MiniMaxH3Image and PH3Image nodes. Each test
 * builds a graph with image node 4 and its SaveImage nodes, then compares the whole argument list,
 * or the node id and message of the refusal. The two models differ in size limits, number of
 * reference slots and required files. Tests of input rules plan without a models folder, so that
 * missing files can't hide the message they look for.
 */
#include <gtest/gtest.h>

#include "../ServerCore/SafetensorsFixture.hpp"
#include "PlanWorld.hpp"
#include "ServerCore/H3ImagePlan.hpp"

using namespace server;
using Object = JSONValue::Object;

namespace {

Object imageInputs() { return {{"prompt", " a lake "}, {"width", 1024}, {"height", 1024}, {"seed", 3}}; }

// The SaveImage ids 10 and 2 are listed out of order on purpose: the plan must return its outputs
// as 2, 10, which neither this order nor a text sort of the ids would give.
Prompt h3ImageGraph(const std::string& modelClass, Object inputs = imageInputs()) {
  return {{"4", node(modelClass, std::move(inputs))}, {"10", node("SaveImage", {{"images", link("4")}})},
          {"2", node("SaveImage", {{"images", link("4")}})}};
}

}  // namespace

TEST(H3ImagePlan, MiniMaxPlansWithItsFilesAndReferences) {
  PlanWorld world;
  auto encoder = world.model("text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors");
  auto ref = world.input("ref.png");
  auto graph = h3ImageGraph("MiniMaxH3Image");
  graph["4"].inputs["image_2"] = link("11");
  graph["4"].inputs["image_3"] = "11";     // plain text: ignored
  graph["4"].inputs["image_17"] = link("99");  // beyond MiniMax's 16: never read
  graph["11"] = node("ReferenceImage", {{"image", "ref.png"}});
  // The text encoder is already there, so what is refused is the missing diffusion model, named by
  // its full path below the models folder.
  EXPECT_REFUSED(H3ImagePlan::make(graph, world.folders), "4",
                 "MiniMax H3 Image needs diffusion_models/h3-image/minimax_h3_image_pruned_int8_convrot.safetensors "
                 "in the models folder");
  world.models({H3ImagePlan::minimaxDiT, H3ImagePlan::minimaxVAE});
  auto plan = H3ImagePlan::make(graph, world.folders);
  EXPECT_EQ(plan.command, "h3-image");
  // The prompt keeps its outer spaces, and the reference is passed as the path of its file in the
  // input folder.
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--model", "minimax", "--prompt", " a lake ", "--width", "1024",
                                                 "--height", "1024", "--seed", "3", "--clip", encoder, "--image", ref}));
  EXPECT_EQ(plan.outputs, (std::vector<H3Plan::Output>{{"2", "", "images"}, {"10", "", "images"}}));
  EXPECT_EQ(plan.h3, "4");
  EXPECT_TRUE(plan.references.empty());
  // With both encoders present the nvfp4 file wins over int8. Index 11 is the value after --clip,
  // which follows five option and value pairs at 0 to 9.
  auto nvfp4 = world.model("text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors");
  EXPECT_EQ(H3ImagePlan::make(graph, world.folders).args[11], nvfp4);

  // Once both encoders are gone the message asks for the preferred nvfp4 file, though int8 would
  // do as well.
  std::filesystem::remove(nvfp4);
  std::filesystem::remove(encoder);
  EXPECT_REFUSED(H3ImagePlan::make(graph, world.folders), "4",
                 "MiniMax H3 Image needs text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors in the models folder");
  // The 12 arguments are the five basic pairs plus --image and its path, so references are still
  // resolved without a models folder.
  auto bare = H3ImagePlan::make(graph, world.withoutModels());
  EXPECT_EQ(bare.args.size(), 12u) << "no --clip and no --unet without a models folder";
}

// Limits are inclusive, and 16 megapixels means 16 x 1024 x 1024: 4096 x 4096 = 16777216 just
// fits, while one step of 32 more on the width gives 16908288. Sides may both be 0, but not just
// one of them.
TEST(H3ImagePlan, SideAndPixelLimitsPerModel) {
  PlanWorld world;
  struct Case {
    std::string model;
    JSONValue width, height;
    std::string message;  // empty when it plans
  } cases[] = {
      {"MiniMaxH3Image", 0, 0, ""},
      {"MiniMaxH3Image", 1024, 0, "set both width and height, or both 0"},
      {"MiniMaxH3Image", 100, 512, "width 100: MiniMax H3 Image takes 0, or a multiple of 32 from 512 to 6272"},
      {"MiniMaxH3Image", 6304, 512, "width 6304: MiniMax H3 Image takes 0, or a multiple of 32 from 512 to 6272"},
      {"MiniMaxH3Image", 4096, 4096, ""},
      {"MiniMaxH3Image", 4128, 4096, "4128 x 4096 is over MiniMax H3 Image's 16 megapixels"},
      {"MiniMaxH3Image", 1024, "1024", "height must be a whole number"},
      {"PH3Image", 256, 4096, ""},
      {"PH3Image", 4128, 256, "width 4128: P-H3 Image takes 0, or a multiple of 32 from 256 to 4096"},
      {"PH3Image", 4096, 4096, ""},
  };
  for (const auto& c : cases) {
    auto inputs = imageInputs();
    inputs["width"] = c.width;
    inputs["height"] = c.height;
    if (c.message.empty()) {
      EXPECT_NO_THROW(H3ImagePlan::make(h3ImageGraph(c.model, inputs), world.withoutModels()));
    } else {
      EXPECT_REFUSED(H3ImagePlan::make(h3ImageGraph(c.model, inputs), world.withoutModels()), "4", c.message);
    }
  }
}

TEST(H3ImagePlan, PH3CheckpointChoosesTheFiles) {
  PlanWorld world;
  world.models({H3ImagePlan::pH3LoRA, H3ImagePlan::pH3TextEncoder, H3ImagePlan::pH3VAE});
  auto graph = h3ImageGraph("PH3Image");
  EXPECT_REFUSED(H3ImagePlan::make(graph, world.folders), "4",
                 "P-H3 Image needs diffusion_models/h3/TrevikH3-V1.safetensors in the models folder");
  // The default checkpoint adds no --unet: its file has to exist, but the arguments don't name it.
  world.model(H3ImagePlan::trevikH3);
  auto plan = H3ImagePlan::make(graph, world.folders);
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--model", "p-h3", "--prompt", " a lake ", "--width", "1024",
                                                 "--height", "1024", "--seed", "3"}));
  // Removing the default file shows that a named checkpoint takes its place and doesn't need it.
  std::filesystem::remove(*world.folders.models + "/" + H3ImagePlan::trevikH3);
  std::filesystem::create_directories(*world.folders.models + "/unet");
  auto dit = *world.folders.models + "/unet/mine.safetensors";
  // Two tiny tensors are enough for the scan to accept the file as an H3 DiT, so the test needs no
  // real weights.
  writeSafetensors(dit, {{"adaln_t_table", "BF16", {2, 2}, ""}, {"blocks.0.w.weight", "I8", {4, 4}, ""}});
  graph["4"].inputs["checkpoint"] = "unet/mine.safetensors";
  EXPECT_EQ(H3ImagePlan::make(graph, world.folders).args.back(), dit);
  graph["4"].inputs["checkpoint"] = "unet/other.safetensors";
  EXPECT_REFUSED(H3ImagePlan::make(graph, world.folders), "4",
                 "checkpoint unet/other.safetensors isn't an H3 DiT under diffusion_models, checkpoints, unet in the "
                 "models folder");
  // Without a models folder the named checkpoint is neither refused nor written, which leaves the
  // five basic pairs.
  EXPECT_EQ(H3ImagePlan::make(graph, world.withoutModels()).args.size(), 10u);
}

TEST(H3ImagePlan, RefusesGraphAndInputFaults) {
  PlanWorld world;
  auto graph = h3ImageGraph("PH3Image");
  // Outputs are followed in id order: 2 leads to node 4, then 10 leads to node 7, so the second
  // image node gets the refusal.
  graph["7"] = node("PH3Image", imageInputs());
  graph["10"].inputs["images"] = link("7");
  EXPECT_REFUSED(H3ImagePlan::make(graph, world.withoutModels()), "7", "velmora runs one image node per prompt");
  graph["10"].inputs["images"] = link("2");
  EXPECT_REFUSED(H3ImagePlan::make(graph, world.withoutModels()), "10",
                 "images must come from a MiniMaxH3Image or PH3Image node");
  // No node is to blame here, so the error carries only a message. It comes before the file
  // checks, as the models folder is still empty.
  EXPECT_EQ(refusal([&] { H3ImagePlan::make({{"4", node("PH3Image", imageInputs())}}, world.folders); }),
            PromptError("Prompt has no outputs (add a Save Image node)"));

  // One input at a time replaces a valid one. A null and a blank prompt get the same message, and
  // a link where a value belongs has its own.
  struct Case {
    const char* input;
    JSONValue value;
    std::string message;
  } cases[] = {
      {"prompt", "   ", "prompt must be text"},
      {"prompt", JSONValue(), "prompt must be text"},
      {"seed", -2, "seed must be 0 or more"},
      {"width", link("4"), "width must be a value, not a link"},
      {"image_1", link("2"), "image_1 must come from a ReferenceImage node"},
  };
  for (const auto& c : cases) {
    auto inputs = imageInputs();
    inputs[c.input] = c.value;
    EXPECT_REFUSED(H3ImagePlan::make(h3ImageGraph("PH3Image", inputs), world.withoutModels()), "4", c.message);
  }
  auto refs = h3ImageGraph("PH3Image");
  refs["4"].inputs["image_8"] = link("11");
  refs["4"].inputs["image_9"] = link("2");  // beyond P-H3's 8: never read
  // An unusable name, whether it climbs out of the folder, is empty or isn't text, is refused on
  // the reference node and not on the image node.
  for (auto bad : {JSONValue("../x.png"), JSONValue(""), JSONValue(1)}) {
    refs["11"] = node("ReferenceImage", {{"image", bad}});
    EXPECT_REFUSED(H3ImagePlan::make(refs, world.withoutModels()), "11", "pick an image");
  }
  // A well-formed name passes that check and fails only because the file isn't there, so the
  // message names the input folder.
  refs["11"] = node("ReferenceImage", {{"image", "x.png"}});
  EXPECT_REFUSED(H3ImagePlan::make(refs, world.withoutModels()), "11", "x.png isn't in " + world.folders.input);
}
