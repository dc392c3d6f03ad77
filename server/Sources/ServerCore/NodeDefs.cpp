/*
 * Builds the table of node classes and writes it out as JSON. Small helpers make the input lists,
 * catalogue assembles them into NodeDefs in a fixed order, and the json methods turn each
 * definition and its InputSpecs into nested arrays and objects. The file and checkpoint choices
 * come from the Folders passed in, while names, ranges and defaults are written here. known runs
 * the same catalogue function without folders, so the names it accepts can't drift from the ones
 * that are listed.
 */
#include "ServerCore/NodeDefs.hpp"

#include <set>

#include "ServerCore/H3Checkpoints.hpp"
#include "ServerCore/H3Workflow.hpp"
#include "ServerCore/NodeDescriptions.hpp"

namespace server {
namespace {

using Inputs = std::vector<std::pair<std::string, InputSpec>>;

constexpr int64_t kMaxSeed = INT64_MAX;

InputSpec seed(int64_t value = 0) { return InputSpec::integer(value, 0, kMaxSeed, 1); }
InputSpec prompt(std::string value = "") { return InputSpec::string(std::move(value), true); }

// Appends link inputs numbered from 1, so the prefix "lora_" with count 4 gives lora_1 to lora_4.
// The entries go after whatever the list already holds, which makes the order of calls the order
// of the inputs.
void numbered(Inputs& inputs, const std::string& prefix, int count, const std::string& type) {
  for (int i = 1; i <= count; ++i) inputs.emplace_back(prefix + std::to_string(i), InputSpec::link(type));
}

// name is copied into the definition, not moved like the other arguments, because nodeDescription
// reads it again in the same initialiser. A class with no entry in the description table gets an
// empty description.
NodeDef node(std::string name, std::string display, std::string category, Inputs required = {},
             Inputs optional = {}, std::vector<NodeDef::Output> outputs = {}, bool outputNode = false) {
  NodeDef def{name, std::move(display), std::move(category), nodeDescription(name), std::move(required),
              std::move(optional), std::move(outputs), outputNode};
  return def;
}

// Shared inputs of the plain image models. prompt has to stay first, since callers insert their
// own inputs at begin() + 1, directly after it. minSize is 256 for most callers; a caller passes 0
// when a size of 0 has a meaning of its own.
Inputs imageModel(int64_t minSize) {
  return {{"prompt", prompt()},
          {"width", InputSpec::integer(1024, minSize, 2048, 16)},
          {"height", InputSpec::integer(1024, minSize, 2048, 16)},
          {"seed", seed()},
          {"batch", InputSpec::integer(1, 1, 4, 1)}};
}

Inputs h3Required(const std::vector<std::string>& checkpoints) {
  // The workflow choices come from the H3Workflow cases, so a new case shows up here by itself.
  // The default beside them is a plain string and has to match one of the raw values.
  std::vector<std::string> workflows;
  for (auto workflow : H3Workflow::allCases()) workflows.emplace_back(workflow.rawValue());
  return {{"workflow", InputSpec::combo(workflows, "corvane-h3")},
          {"checkpoint", InputSpec::combo(checkpoints, H3Checkpoints::autoChoice)},
          {"prompt", prompt()},
          {"width", InputSpec::integer(544, 32, 4096, 32)},
          {"height", InputSpec::integer(960, 32, 4096, 32)},
          {"length", InputSpec::integer(124, 5, 4096, 1)},
          {"seed", seed()},
          {"steps", InputSpec::integer(30, 1, 200, 1)},
          {"refine", InputSpec::boolean(false)},
          {"refine_width", InputSpec::integer(0, 0, 8192, 32)},
          {"refine_height", InputSpec::integer(0, 0, 8192, 32)},
          {"fps_60", InputSpec::boolean(false)},
          {"ref_image_size", InputSpec::combo({"match", "max"}, "match")},
          {"pose_strength", InputSpec::number(1.0, 0.05, 10.0, 0.05)}};
}

// Each count comes from a NodeDefs constant, so raising one adds inputs here without further
// edits. With the present values the list has 26 entries: 4 LoRAs, 9 images, 3 audios, a guide, 2
// frames, 2 keyframes and 5 poses.
Inputs h3Optional() {
  Inputs inputs;
  numbered(inputs, "lora_", NodeDefs::maxLoras, "LORA");
  numbered(inputs, "image_", NodeDefs::maxImages, "IMAGE");
  numbered(inputs, "audio_", NodeDefs::maxAudios, "AUDIO");
  inputs.emplace_back("guide", InputSpec::link("GUIDE"));
  inputs.emplace_back("first_frame", InputSpec::link("FRAME"));
  inputs.emplace_back("last_frame", InputSpec::link("FRAME"));
  numbered(inputs, "keyframe_", NodeDefs::maxKeyframes, "KEYFRAME");
  numbered(inputs, "pose_", NodeDefs::maxPoses, "POSE");
  return inputs;
}

Inputs images(int count) {
  Inputs inputs;
  numbered(inputs, "image_", count, "IMAGE");
  return inputs;
}

// An array keeps the order of the list, which readers of a JSON object can't rely on. It is
// written as input_order beside the specs, and its names must match the keys there.
JSONValue names(const std::vector<std::pair<std::string, InputSpec>>& inputs) {
  JSONValue::Array out;
  for (const auto& [name, spec] : inputs) out.emplace_back(name);
  return JSONValue(std::move(out));
}

JSONValue specs(const std::vector<std::pair<std::string, InputSpec>>& inputs) {
  JSONValue::Object out;
  for (const auto& [name, spec] : inputs) out.emplace(name, spec.json());
  return JSONValue(std::move(out));
}

}  // namespace

// kind is left alone because a new InputSpec already starts as a link. The other factories set
// kind and fill only the fields that json reads for that kind.
InputSpec InputSpec::link(std::string type) {
  InputSpec spec;
  spec.type = std::move(type);
  return spec;
}

InputSpec InputSpec::integer(int64_t value, int64_t min, int64_t max, int64_t step) {
  InputSpec spec;
  spec.kind = Kind::integer;
  spec.intDefault = value, spec.intMin = min, spec.intMax = max, spec.intStep = step;
  return spec;
}

InputSpec InputSpec::number(double value, double min, double max, double step) {
  InputSpec spec;
  spec.kind = Kind::number;
  spec.floatDefault = value, spec.floatMin = min, spec.floatMax = max, spec.floatStep = step;
  return spec;
}

InputSpec InputSpec::string(std::string value, bool multiline) {
  InputSpec spec;
  spec.kind = Kind::string;
  spec.stringDefault = std::move(value);
  spec.multiline = multiline;
  return spec;
}

InputSpec InputSpec::boolean(bool value) {
  InputSpec spec;
  spec.kind = Kind::boolean;
  spec.boolDefault = value;
  return spec;
}

// value is optional: without one, json takes the first entry as the default. A given value isn't
// checked against the list, so the caller has to pass one that is in it.
InputSpec InputSpec::combo(std::vector<std::string> values, std::optional<std::string> value) {
  InputSpec spec;
  spec.kind = Kind::combo;
  spec.values = std::move(values);
  spec.comboDefault = std::move(value);
  return spec;
}

// Each form is a two-element array. The first element is a type name, except for a combo, where
// the list of choices itself stands in that place. A link has an empty options object.
JSONValue InputSpec::json() const {
  switch (kind) {
    case Kind::link: return JSONValue::array({type, JSONValue::Object{}});
    case Kind::integer:
      // Limits become doubles: the largest seed is written in floating-point form.
      return JSONValue::array({"INT", JSONValue::object({{"default", static_cast<double>(intDefault)},
                                                         {"min", static_cast<double>(intMin)},
                                                         {"max", static_cast<double>(intMax)},
                                                         {"step", static_cast<double>(intStep)}})});
    case Kind::number:
      return JSONValue::array({"FLOAT", JSONValue::object({{"default", floatDefault},
                                                           {"min", floatMin},
                                                           {"max", floatMax},
                                                           {"step", floatStep}})});
    case Kind::string:
      return JSONValue::array({"STRING", JSONValue::object({{"default", stringDefault}, {"multiline", multiline}})});
    case Kind::boolean: return JSONValue::array({"BOOLEAN", JSONValue::object({{"default", boolDefault}})});
    case Kind::combo: {
      JSONValue::Object options;
      // The explicit default wins, then the first choice. An empty list, such as a folder with no
      // matching files, gets no default member at all. For example, {"timbre", "lipsync"} with
      // "timbre" given writes "timbre", and a picture list starting with a.png writes a.png.
      if (comboDefault) {
        options.emplace("default", *comboDefault);
      } else if (!values.empty()) {
        options.emplace("default", values.front());
      }
      if (upload) options.emplace("image_upload", true);
      return JSONValue::array({JSONValue::arrayOf(values), JSONValue(std::move(options))});
    }
  }
  // Every Kind returns inside the switch, so this is reached only by a value outside the enum. A
  // new Kind needs its own case above, or it would be written as an empty value.
  return JSONValue();
}

JSONValue NodeDef::json() const {
  // The three arrays run in parallel: index i in each describes output i, so they have to be
  // filled in the same loop. No output is ever marked as a list.
  JSONValue::Array types, outputNames, isList;
  for (const auto& output : outputs) {
    types.emplace_back(output.type);
    outputNames.emplace_back(output.name);
    isList.emplace_back(false);
  }
  return JSONValue::object({{"name", name},
                            {"display_name", displayName},
                            {"category", category},
                            {"description", description},
                            {"input", JSONValue::object({{"required", specs(required)}, {"optional", specs(optional)}})},
                            {"input_order", JSONValue::object({{"required", names(required)}, {"optional", names(optional)}})},
                            {"output", JSONValue(std::move(types))},
                            {"output_name", JSONValue(std::move(outputNames))},
                            {"output_is_list", JSONValue(std::move(isList))},
                            {"output_node", outputNode}});
}

namespace {

// Without folders the file choice lists are empty: the classes themselves never depend on them.
std::vector<NodeDef> catalogue(const Folders* folders) {
  auto listed = [&](const ExtensionSet& extensions) {
    return folders ? folders->inputs(extensions) : std::vector<std::string>{};
  };
  // pictures and videos are functions, so each use lists the folder again, whereas audio, loras
  // and checkpoints are read once and reused. Files added while the catalogue is being built can
  // therefore appear in one picture list and not in an earlier one.
  auto pictures = [&] { return InputSpec::combo(listed(Folders::imageExtensions())); };
  auto audio = listed(Folders::audioExtensions());
  auto videos = [&] { return InputSpec::combo(listed(Folders::videoExtensions())); };
  auto loras = folders ? folders->loras() : std::vector<std::string>{};
  // The auto choice is present even without folders, so the default given for the checkpoint
  // inputs is still among their choices.
  auto checkpoints = folders ? H3Checkpoints::choices(*folders) : std::vector<std::string>{H3Checkpoints::autoChoice};
  auto frameIndex = InputSpec::integer(0, -4096, 4096, 1);
  // A marker has no inputs or outputs. Its class name being listed is the whole message, so
  // renaming or dropping one changes what clients can detect.
  auto marker = [](std::string name, std::string display) { return node(std::move(name), std::move(display), "trevik"); };
  const std::vector<NodeDef::Output> imagesOut = {{"IMAGES", "images"}}, videoOut = {{"VIDEO", "video"}};

  std::vector<NodeDef> defs;
  defs.reserve(31);
  defs.push_back(node("ReferenceImage", "Reference Image", "references", {{"image", pictures()}}, {}, {{"IMAGE", "image"}}));
  defs.push_back(node("ReferenceAudio", "Reference Audio", "references",
                      {{"audio", InputSpec::combo(audio)},
                       {"mode", InputSpec::combo({"timbre", "lipsync"}, "timbre")},
                       {"start", InputSpec::number(0, 0, 36000, 0.1)}},
                      {}, {{"AUDIO", "audio"}}));
  defs.push_back(node("LoRA", "LoRA", "models",
                      {{"lora", InputSpec::combo(loras)}, {"strength", InputSpec::number(1.0, -4.0, 4.0, 0.05)}},
                      {}, {{"LORA", "lora"}}));
  defs.push_back(node("H3", "H3", "video", h3Required(checkpoints), h3Optional(), videoOut));
  defs.push_back(node("GuideVideo", "Guide Video", "references",
                      {{"video", videos()}, {"frames", InputSpec::integer(5, 1, 97, 1)}, {"audio", InputSpec::boolean(true)}},
                      {}, {{"GUIDE", "guide"}}));
  defs.push_back(node("FrameImage", "Frame Image", "references", {{"image", pictures()}}, {}, {{"FRAME", "frame"}}));
  defs.push_back(node("GuideImage", "Guide Image", "references", {{"image", pictures()}, {"frame_idx", frameIndex}}, {},
                      {{"KEYFRAME", "keyframe"}}));
  defs.push_back(node("PoseImage", "Pose Image", "references", {{"image", pictures()}, {"frame_idx", frameIndex}}, {},
                      {{"POSE", "pose"}}));
  defs.push_back(marker("H3PikaFlex", "H3 Pika Flex"));
  defs.push_back(marker("H3Prism", "H3 Prism"));
  defs.push_back(marker("H3TrevikH3", "H3 Trevik-H3"));
  defs.push_back(marker("H3CorvaneH3", "H3 Corvane-H3"));
  defs.push_back(marker("H3FullReferences", "H3 Full References"));
  defs.push_back(marker("H3HyperFlow", "H3 HyperFlow"));
  defs.push_back(marker("H3Tiny", "H3 H3-Tiny"));
  defs.push_back(marker("H3PiH3", "H3 pi-H3"));
  defs.push_back(marker("H3Checkpoint", "H3 Checkpoint"));
  defs.push_back(marker("H3Nvfp4TextEncoder", "H3 nvfp4 text encoder"));

  Inputs ideogram = imageModel(256);
  // Inserted after prompt, so the order becomes prompt, mode, width, height, seed, batch.
  ideogram.insert(ideogram.begin() + 1, {"mode", InputSpec::combo({"turbo", "default", "quality"}, "default")});
  defs.push_back(node("Ideogram4", "Ideogram 4", "image", ideogram, {}, imagesOut));
  defs.push_back(node("ZImage", "Z-Image Turbo", "image", imageModel(256), {}, imagesOut));
  defs.push_back(node("Krea2", "Krea 2 Turbo", "image", imageModel(256), {}, imagesOut));
  // The minimum is 0 because an edit may send 0 and 0 to keep the shape of image_1. The spec alone
  // therefore also admits sizes from 16 to 240, below the 256 that the description gives.
  Inputs qwen = imageModel(0);
  qwen.insert(qwen.begin() + 1, {"mode", InputSpec::combo({"turbo", "base"}, "turbo")});
  defs.push_back(node("QwenImage", "Qwen-Image 2.1", "image", qwen, images(3), imagesOut));
  defs.push_back(node("MiniMaxH3Image", "MiniMax H3 Image", "image",
                      {{"prompt", prompt()},
                       {"width", InputSpec::integer(3104, 0, 6272, 32)},
                       {"height", InputSpec::integer(3104, 0, 6272, 32)},
                       {"seed", seed()}},
                      images(16), imagesOut));
  defs.push_back(node("PH3Image", "P-H3 Image", "image",
                      {{"prompt", prompt()},
                       {"checkpoint", InputSpec::combo(checkpoints, H3Checkpoints::autoChoice)},
                       {"width", InputSpec::integer(2912, 0, 4096, 32)},
                       {"height", InputSpec::integer(2912, 0, 4096, 32)},
                       {"seed", seed()}},
                      images(8), imagesOut));
  Inputs moss = imageModel(256);
  moss.insert(moss.begin() + 1, {{"negative", prompt("worst quality, bad anatomy, watermark, jpeg artifact")},
                                 {"checkpoint", InputSpec::combo({"base", "sft"}, "base")},
                                 {"mode", InputSpec::combo({"quality", "fast"}, "quality")}});
  defs.push_back(node("MOSSImage", "MOSS Image", "image", moss, {}, imagesOut));
  defs.push_back(node("PAN2", "PAN 2", "video",
                      {{"prompt", prompt()},
                       {"negative", prompt()},
                       {"width", InputSpec::integer(1248, 256, 2048, 32)},
                       {"height", InputSpec::integer(704, 256, 2048, 32)},
                       {"length", InputSpec::integer(241, 5, 241, 4)},
                       {"steps", InputSpec::integer(50, 1, 200, 1)},
                       {"cfg", InputSpec::number(2.5, 1.0, 20.0, 0.1)},
                       {"seed", seed(123)}},
                      {{"first_frame", InputSpec::link("FRAME")}}, videoOut));
  defs.push_back(node("InterpolateVideo", "Interpolate Video", "video",
                      {{"video", videos()}, {"fps", InputSpec::integer(60, 1, 240, 1)}}, {}, videoOut));
  // Music3Plan::make checks the same limits again with its own numbers, including maxDuration for
  // the 360 here. Change both together, or the listed range and the accepted range will differ.
  defs.push_back(node("MiniMaxMusic3", "MiniMax Music 3", "audio",
                      {{"caption", prompt()},
                       {"lyrics", prompt()},
                       {"duration", InputSpec::integer(120, 1, 360, 1)},
                       {"steps", InputSpec::integer(30, 1, 100, 1)},
                       {"cfg", InputSpec::number(1.7, 0.0, 10.0, 0.1)},
                       {"top_k", InputSpec::integer(50, 1, 16384, 1)},
                       {"seed", seed()}},
                      {}, {{"MUSIC", "audio"}}));
  // The output type is MUSIC, not the AUDIO of ReferenceAudio, so the type names keep a reference
  // clip apart from a rendered song. The three save classes have no outputs and are the only ones
  // flagged as output nodes.
  defs.push_back(node("SaveAudio", "Audio", "audio", {{"audio", InputSpec::link("MUSIC")}}, {}, {}, true));
  defs.push_back(node("SaveImage", "Images", "image", {{"images", InputSpec::link("IMAGES")}}, {}, {}, true));
  defs.push_back(node("SaveVideo", "Video", "video", {{"video", InputSpec::link("VIDEO")}}, {}, {}, true));
  return defs;
}

}  // namespace

std::vector<NodeDef> NodeDefs::all(const Folders& folders) { return catalogue(&folders); }

JSONValue NodeDefs::objectInfo(const Folders& folders) {
  JSONValue::Object out;
  for (const auto& def : all(folders)) out.emplace(def.name, def.json());
  return JSONValue(std::move(out));
}

// The set is built on the first call and kept for the life of the process; C++ makes that
// initialisation thread-safe. Passing no folders keeps the lookup free of directory reads, and the
// names are the same either way. std::less<> lets find take the string_view without making a
// string.
bool NodeDefs::known(std::string_view name) {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& def : catalogue(nullptr)) out.insert(def.name);
    return out;
  }();
  return names.find(name) != names.end();
}

}  // namespace server
