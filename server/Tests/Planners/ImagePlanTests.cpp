/*
 * Checks how five image planners turn a prompt graph into a command line, or refuse it with an
 * error tied to the node at fault. A test builds a small graph, hands it to a planner's make
 * together with the folders of a PlanWorld, and compares the command, arguments and outputs, or
 * the refusal. Passing world.withoutModels() leaves the model-file check out, so input rules can
 * be tested with no files on disk. Passing world.folders brings that check in, and a plan then
 * succeeds only once the files it needs have been written.
 */
#include <gtest/gtest.h>

#include "PlanWorld.hpp"
#include "ServerCore/Ideogram4Plan.hpp"
#include "ServerCore/Krea2Plan.hpp"
#include "ServerCore/MOSSImagePlan.hpp"
#include "ServerCore/QwenImagePlan.hpp"
#include "ServerCore/ZImagePlan.hpp"

using namespace server;
using Object = JSONValue::Object;

namespace {

// The smallest graph that plans: model node 4 feeding save node 9. The refusals below are pinned
// to these ids, 4 for a bad input and 9 for a bad link, so renumbering breaks them.
Prompt imageGraph(const std::string& modelClass, Object inputs) {
  return {{"4", node(modelClass, std::move(inputs))}, {"9", node("SaveImage", {{"images", link("4")}})}};
}

// A valid set of inputs, built afresh on each call so tests can spoil one value at a time. The
// spaces around the prompt show whether a planner trims the text it passes on.
Object zimageInputs() { return {{"prompt", " a cat "}, {"width", 1024}, {"height", 768}, {"seed", 7}, {"batch", 2}}; }

}  // namespace

TEST(ZImagePlan, PlansTheWorkedExample) {
  PlanWorld world;
  world.models(ZImagePlan::files);
  auto plan = ZImagePlan::make(imageGraph("ZImage", zimageInputs()), world.folders);
  EXPECT_EQ(plan.command, "zimage");
  // The prompt goes through untrimmed and numbers become plain decimal text. The order of the
  // flags is part of the check, as vectors compare element by element.
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--prompt", " a cat ", "--width", "1024", "--height", "768", "--seed",
                                                 "7", "--batch", "2"}));
  EXPECT_EQ(plan.outputs, (std::vector<H3Plan::Output>{{"9", "", "images"}}));
  EXPECT_EQ(plan.h3, "4");
  EXPECT_TRUE(plan.notes.empty());
}

TEST(ZImagePlan, RefusesEachBadInputOnTheModelNode) {
  PlanWorld world;
  // The sizes test both halves of the rule separately: 1000 is in range but 1000 / 16 = 62.5,
  // while 2064 = 129 * 16 is a multiple above 2048 and 240 = 15 * 16 is one below 256.
  struct Case {
    const char* input;
    JSONValue value;
    std::string message;
  } cases[] = {
      {"prompt", " \n ", "prompt must be text"},
      {"prompt", 5, "prompt must be text"},
      {"width", 1000, "width 1000: Z-Image takes a multiple of 16 from 256 to 2048"},
      {"width", 2064, "width 2064: Z-Image takes a multiple of 16 from 256 to 2048"},
      {"height", 240, "height 240: Z-Image takes a multiple of 16 from 256 to 2048"},
      {"width", "1024", "width must be a whole number"},
      {"width", link("9"), "width must be a value, not a link"},
      {"seed", -1, "seed must be 0 or more"},
      {"batch", 0, "batch must be 1 to 4"},
      {"batch", 5, "batch must be 1 to 4"},
  };
  for (const auto& c : cases) {
    // Start again from valid inputs, or the bad value of one case would still be there in the next
    // and could be refused first.
    auto inputs = zimageInputs();
    inputs[c.input] = c.value;
    EXPECT_REFUSED(ZImagePlan::make(imageGraph("ZImage", inputs), world.withoutModels()), "4", c.message) << c.input;
  }
  // A number without a fraction counts as whole even when written as a double, so 1024.0 prints as
  // 1024. Index 3 is the width's value, after --prompt, its text and --width. The height of 2048
  // shows that the upper bound is included.
  auto inputs = zimageInputs();
  inputs["width"] = 1024.0;
  inputs["height"] = 2048;
  EXPECT_EQ(ZImagePlan::make(imageGraph("ZImage", inputs), world.withoutModels()).args[3], "1024");
  // No default seed is filled in: an absent input is refused with its own message.
  inputs.erase("seed");
  EXPECT_REFUSED(ZImagePlan::make(imageGraph("ZImage", inputs), world.withoutModels()), "4", "seed is missing");
}

TEST(ZImagePlan, SaveNodesAndModelFiles) {
  PlanWorld world;
  auto graph = imageGraph("ZImage", zimageInputs());
  graph["7"] = node("ZImage", zimageInputs());  // linked by no save node: ignored
  // Slot 3 is accepted just as slot 0 is. The outputs are expected as 9 then 10, the numeric order
  // of the ids; sorted as text, "10" would come first.
  graph["10"] = node("SaveImage", {{"images", link("4", 3)}});
  EXPECT_EQ(ZImagePlan::make(graph, world.withoutModels()).outputs,
            (std::vector<H3Plan::Output>{{"9", "", "images"}, {"10", "", "images"}}));
  // Node 7 now feeds an output, so two model nodes are in use and the refusal lands on 7, not on
  // 4.
  graph["10"].inputs["images"] = link("7");
  EXPECT_REFUSED(ZImagePlan::make(graph, world.withoutModels()), "7", "velmora runs one ZImage node per prompt");
  // A slot must be a whole number. With 0.5 the value doesn't count as a link, so the fault
  // belongs to save node 10 and not to a model node.
  graph["10"].inputs["images"] = link("4", 0.5);
  EXPECT_REFUSED(ZImagePlan::make(graph, world.withoutModels()), "10", "images must be connected");
  // No model file exists yet, but the absent save node is what gets reported, so outputs are
  // checked before files. The error is about the whole prompt and names no node.
  EXPECT_EQ(refusal([&] { ZImagePlan::make({{"4", node("ZImage", zimageInputs())}}, world.folders); }),
            PromptError("Prompt has no outputs (add a Save Image node)"));

  // With just the first listed file on disk, the refusal names a file that's still absent, so
  // finding one file isn't enough.
  world.model(ZImagePlan::files[0]);
  EXPECT_REFUSED(ZImagePlan::make(imageGraph("ZImage", zimageInputs()), world.folders), "4",
                 "Z-Image needs diffusion_models/zit/z_image_turbo_bf16.safetensors in the models folder");
}

TEST(Krea2Plan, UsesItsOwnNamesAndFiles) {
  PlanWorld world;
  auto plan = Krea2Plan::make(imageGraph("Krea2", zimageInputs()), world.withoutModels());
  EXPECT_EQ(plan.command, "krea2");
  auto inputs = zimageInputs();
  inputs["width"] = 100;
  EXPECT_REFUSED(Krea2Plan::make(imageGraph("Krea2", inputs), world.withoutModels()), "4",
                 "width 100: Krea 2 takes a multiple of 16 from 256 to 2048");
  // A link to a node of another class is an error of the node that holds the link, hence 9 and not
  // 4.
  EXPECT_REFUSED(Krea2Plan::make(imageGraph("ZImage", zimageInputs()), world.withoutModels()), "9",
                 "images must come from a Krea2 node");
  // The models folder exists here but is empty, which is refused, unlike a Folders value with no
  // models folder set.
  EXPECT_REFUSED(Krea2Plan::make(imageGraph("Krea2", zimageInputs()), world.folders), "4",
                 "Krea 2 needs text_encoders/qwen3vl_4b_fp8_scaled.safetensors in the models folder");
}

TEST(Ideogram4Plan, TakesOnlyAJSONObjectCaptionVerbatim) {
  PlanWorld world;
  world.models(Ideogram4Plan::files);
  auto inputs = zimageInputs();
  inputs["mode"] = "quality";
  // Uneven spacing and a line break make the caption differ from what parsing and writing it again
  // would give, so the comparison below proves that the original text is passed on.
  const std::string caption = "{ \"scene\" : \"a fox\",\n \"a\": [1] }";
  inputs["prompt"] = caption;
  auto plan = Ideogram4Plan::make(imageGraph("Ideogram4", inputs), world.folders);
  EXPECT_EQ(plan.command, "ideogram4");
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--prompt", caption, "--mode", "quality", "--width", "1024",
                                                 "--height", "768", "--seed", "7", "--batch", "2"}));
  // An empty object is enough: no particular keys are demanded of a caption.
  inputs["prompt"] = "{}";
  EXPECT_NO_THROW(Ideogram4Plan::make(imageGraph("Ideogram4", inputs), world.folders));

  const std::string captionMessage =
      "prompt must be an Ideogram JSON caption (a JSON object); plain text trips the model's safety filter";
  // Text that isn't JSON, JSON of another kind, an empty string, broken JSON and trailing text all
  // get the same message. So does the last value, which is an object itself and not text holding
  // one.
  for (auto bad : {JSONValue("a fox"), JSONValue("[1]"), JSONValue("\"x\""), JSONValue(""), JSONValue("{\"a\":}"),
                   JSONValue("{} x"), JSONValue(JSONValue::Object{{"a", 1}})}) {
    inputs["prompt"] = bad;
    inputs["mode"] = "Turbo";  // the caption is checked first
    EXPECT_REFUSED(Ideogram4Plan::make(imageGraph("Ideogram4", inputs), world.folders), "4", captionMessage);
  }
  inputs["prompt"] = "{}";
  EXPECT_REFUSED(Ideogram4Plan::make(imageGraph("Ideogram4", inputs), world.folders), "4",
                 "mode Turbo: pick turbo, default, quality");
  // A mode that isn't text shows up as nothing in the message, which leaves the gap before the
  // colon.
  inputs["mode"] = 1;
  EXPECT_REFUSED(Ideogram4Plan::make(imageGraph("Ideogram4", inputs), world.folders), "4",
                 "mode : pick turbo, default, quality");
  inputs.erase("mode");
  EXPECT_REFUSED(Ideogram4Plan::make(imageGraph("Ideogram4", inputs), world.folders), "4", "mode is missing");

  // Every file was written at the start, so removing one makes it the only possible complaint. The
  // mode was erased above and has to be put back, or its absence would be refused instead.
  std::filesystem::remove(*world.folders.models + "/" + Ideogram4Plan::files[2]);
  inputs["mode"] = "turbo";
  EXPECT_REFUSED(Ideogram4Plan::make(imageGraph("Ideogram4", inputs), world.folders), "4",
                 "Ideogram 4 needs diffusion_models/ideogram/ideogram4_unconditional_int8_convrot.safetensors in the "
                 "models folder");
}

TEST(QwenImagePlan, TextToImageAndEdits) {
  PlanWorld world;
  auto a = world.input("a.png");
  auto c = world.input("c.png");
  auto inputs = zimageInputs();
  inputs["mode"] = "turbo";
  inputs["batch"] = 4;
  auto plan = QwenImagePlan::make(imageGraph("QwenImage", inputs), world.withoutModels());
  EXPECT_EQ(plan.command, "qwen-image");
  // Six flags with a value each make 12 arguments, so no --image was added.
  EXPECT_EQ(plan.args.size(), 12u);
  EXPECT_TRUE(plan.references.empty());

  // Without a reference image 0 isn't a size; it's accepted only for edits, as below.
  inputs["width"] = 0;
  EXPECT_REFUSED(QwenImagePlan::make(imageGraph("QwenImage", inputs), world.withoutModels()), "4",
                 "width 0: Qwen-Image takes a multiple of 16 from 256 to 2048");
  inputs["width"] = 1024;
  inputs["batch"] = 5;
  EXPECT_REFUSED(QwenImagePlan::make(imageGraph("QwenImage", inputs), world.withoutModels()), "4",
                 "batch must be 1 to 4");

  // These inputs still carry the batch of 5 from above, which is harmless because each case sets
  // width, height and batch itself.
  auto graph = imageGraph("QwenImage", inputs);
  graph["4"].inputs["image_1"] = link("11");
  graph["4"].inputs["image_2"] = "13";  // not a link: ignored
  graph["4"].inputs["image_3"] = link("13");
  graph["11"] = node("ReferenceImage", {{"image", "a.png"}});
  graph["13"] = node("ReferenceImage", {{"image", "c.png"}});
  // One zero and one real size is refused before anything else; two zeros pass the size rule and
  // so reach the batch rule.
  struct Case {
    int64_t width, height, batch;
    std::string message;
  } cases[] = {
      {0, 768, 1, "set both width and height, or both 0 for the first image's shape"},
      {1000, 768, 1, "width 1000: an edit size is 0, or a multiple of 16 from 256 to 2048"},
      {0, 0, 2, "an edit renders one image: batch must be 1"},
      {0, 0, 0, "an edit renders one image: batch must be 1"},
  };
  for (const auto& c : cases) {
    graph["4"].inputs["width"] = c.width;
    graph["4"].inputs["height"] = c.height;
    graph["4"].inputs["batch"] = c.batch;
    EXPECT_REFUSED(QwenImagePlan::make(graph, world.withoutModels()), "4", c.message);
  }
  graph["4"].inputs["width"] = 0;
  graph["4"].inputs["height"] = 0;
  graph["4"].inputs["batch"] = 1;
  plan = QwenImagePlan::make(graph, world.withoutModels());
  // The images follow in input order, a then c, and the skipped image_2 leaves no gap. The zero
  // sizes are passed on as they are.
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--prompt", " a cat ", "--mode", "turbo", "--width", "0", "--height",
                                                 "0", "--seed", "7", "--batch", "1", "--image", a, "--image", c}));

  graph["4"].inputs["image_2"] = link("9");
  EXPECT_REFUSED(QwenImagePlan::make(graph, world.withoutModels()), "4", "image_2 must come from a ReferenceImage node");
  // Remove the bad link first, or its refusal on node 4 would hide those expected on node 11.
  graph["4"].inputs.erase("image_2");
  // Only a plain name inside the input folder will do: a path that climbs out or an absolute one
  // is treated like no choice at all. The fault is the reference node's, so it carries id 11.
  for (auto bad : {JSONValue(""), JSONValue(3), JSONValue("../a.png"), JSONValue("/tmp/a.png")}) {
    graph["11"].inputs["image"] = bad;
    EXPECT_REFUSED(QwenImagePlan::make(graph, world.withoutModels()), "11", "pick an image");
  }
  // A well-formed name with no file behind it gets a different message, which says where it was
  // looked for.
  graph["11"].inputs["image"] = "b.png";
  EXPECT_REFUSED(QwenImagePlan::make(graph, world.withoutModels()), "11", "b.png isn't in " + world.folders.input);
}

TEST(QwenImagePlan, ModeChoosesTheDiT) {
  PlanWorld world;
  // Only the turbo set is written, so switching to base must fail on a file that turbo doesn't
  // need.
  world.models(QwenImagePlan::files("turbo"));
  auto inputs = zimageInputs();
  inputs["mode"] = "turbo";
  EXPECT_NO_THROW(QwenImagePlan::make(imageGraph("QwenImage", inputs), world.folders));
  inputs["mode"] = "base";
  EXPECT_REFUSED(QwenImagePlan::make(imageGraph("QwenImage", inputs), world.folders), "4",
                 "Qwen-Image needs diffusion_models/qwen21/qwen_image_2.1_int8_convrot.safetensors in the models "
                 "folder");
  inputs["mode"] = "Turbo";
  EXPECT_REFUSED(QwenImagePlan::make(imageGraph("QwenImage", inputs), world.folders), "4", "mode must be turbo or base");
}

TEST(MOSSImagePlan, PlansAndChecksItsChoicesInOrder) {
  PlanWorld world;
  Object inputs = {{"prompt", "a bird"}, {"negative", ""},  {"checkpoint", "sft"}, {"mode", "fast"},
                   {"width", 512},       {"height", 512},   {"seed", 1},           {"batch", 1}};
  world.models(MOSSImagePlan::shared);
  // The sft file sits directly in diffusion_models here and is still found, while the refusal for
  // base below names the path under moss/.
  world.model("diffusion_models/moss_image_sft_int8_convrot.safetensors");  // the flat layout
  auto plan = MOSSImagePlan::make(imageGraph("MOSSImage", inputs), world.folders);
  EXPECT_EQ(plan.command, "moss-image");
  // An empty negative prompt is still passed as an empty argument, so that --negative keeps a
  // value and doesn't swallow the next flag.
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--prompt", "a bird", "--negative", "", "--checkpoint", "sft",
                                                 "--mode", "fast", "--width", "512", "--height", "512", "--seed", "1",
                                                 "--batch", "1"}));
  inputs["checkpoint"] = "base";
  EXPECT_REFUSED(MOSSImagePlan::make(imageGraph("MOSSImage", inputs), world.folders), "4",
                 "MOSS Image needs diffusion_models/moss/moss_image_base_int8_convrot.safetensors in the models folder");
  struct Case {
    const char* input;
    JSONValue value;
    std::string message;
  } cases[] = {
      {"prompt", 3, "prompt must be text"},
      {"prompt", "  ", "prompt is empty"},
      {"checkpoint", "SFT", "checkpoint SFT: pick base, sft"},
      {"checkpoint", 1, "checkpoint must be text"},
      {"mode", "slow", "mode slow: pick quality, fast"},
      {"width", 100, "width 100: MOSS Image takes a multiple of 16 from 256 to 2048"},
  };
  for (const auto& c : cases) {
    auto bad = inputs;
    // The sft file is on disk, so no file is missing in these cases. This line must come before
    // the case's own value, which may replace the checkpoint.
    bad["checkpoint"] = "sft";
    bad[c.input] = c.value;
    // Every case has a bad width as well, so a message about another input proves that input is
    // checked earlier.
    bad["width"] = std::string(c.input) == "width" ? c.value : JSONValue(100);  // a bad width comes last
    EXPECT_REFUSED(MOSSImagePlan::make(imageGraph("MOSSImage", bad), world.folders), "4", c.message) << c.input;
  }
  // The checkpoint is still base, whose file is absent, yet the missing input is reported: inputs
  // are checked before files. Empty is allowed for negative, absent isn't.
  inputs.erase("negative");
  EXPECT_REFUSED(MOSSImagePlan::make(imageGraph("MOSSImage", inputs), world.folders), "4", "negative is missing");
}
