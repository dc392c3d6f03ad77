/*
 * Checks one Qwen-Image graph and turns it into the argument list of a worker job. make reads the
 * inputs, collects the reference pictures, applies the size and batch rules, confirms the model
 * files and then builds the arguments. Whether any picture was found decides between text to image
 * and edit, and with it which rules apply. A broken rule ends in fail, which must not return,
 * since later lines dereference the values it guards.
 */
#include "ServerCore/QwenImagePlan.hpp"

#include "ServerCore/ImagePlanShape.hpp"

namespace server {
namespace {

// References "image_1" to "image_3" in input order; gaps are allowed.
std::vector<std::string> references(const plan::Graph& graph, const Folders& folders,
                                    const plan::NodeInputs& inputs) {
  std::vector<std::string> paths;
  for (int j = 1; j <= QwenImagePlan::maxImages; ++j) {
    auto name = "image_" + std::to_string(j);
    auto link = inputs.link(name);
    if (!link) continue;
    auto reference = plan::nodeOfClass(graph, link->node, "ReferenceImage");
    if (!reference) inputs.fail(name + " must come from a ReferenceImage node");
    plan::NodeInputs image(link->node, *reference);
    // From here failures are reported against the ReferenceImage node, where the user picks the
    // file, and not against the model node.
    auto file = image.optionalText("image");
    if (!file || !plan::isSafeFileName(*file)) image.fail("pick an image");
    auto path = plan::existingInput(folders, *file);
    if (!path) image.fail(*file + " isn't in " + folders.input);
    paths.push_back(*path);
  }
  return paths;
}

}  // namespace

std::vector<std::string> QwenImagePlan::files(const std::string& mode) {
  // Every mode but "base" gets the turbo name, as in
  // "qwen_image_2.1_turbo_int8_convrot.safetensors", so make checks the mode before calling this.
  return {"diffusion_models/qwen21/qwen_image_2.1_" + std::string(mode == "base" ? "" : "turbo_") +
              "int8_convrot.safetensors",
          "text_encoders/qwen3vl_8b_int8_convrot.safetensors", "vae/qwen_image_2.1_vae_bf16.safetensors"};
}

H3Plan QwenImagePlan::make(const plan::Graph& graph, const Folders& folders) {
  const plan::ImageModel model{"QwenImage", "qwen-image", "a", "Qwen-Image"};
  auto node = plan::findImageModel(graph, model);
  plan::NodeInputs inputs(node.id, *node.node);
  auto prompt = plan::textOf(inputs.value("prompt"));
  if (!prompt || plan::isBlank(*prompt)) inputs.fail("prompt must be text");
  auto mode = plan::textOf(inputs.value("mode"));
  // A missing mode differs from both words and fails here as well, which is why *mode can be read
  // below.
  if (mode != "turbo" && mode != "base") inputs.fail("mode must be turbo or base");
  auto width = inputs.whole("width");
  auto height = inputs.whole("height");
  auto seed = plan::seed(inputs);
  auto batch = inputs.whole("batch");
  auto pictures = references(graph, folders, inputs);

  // For an edit 0 is accepted as "take the shape from the first image"; without pictures 0 gets no
  // such exemption.
  auto side = [&](const std::string& name, int64_t value, bool edit) {
    if (edit && value == 0) return;
    if (!plan::isImageSide(value)) {
      inputs.fail(name + " " + std::to_string(value) +
                  (edit ? ": an edit size is 0, or a multiple of 16 from 256 to 2048"
                        : ": Qwen-Image takes a multiple of 16 from 256 to 2048"));
    }
  };
  bool edit = !pictures.empty();
  // side looks at one value at a time and would let an edit of 0 by 512 through, so the pair is
  // compared first.
  if (edit && (width == 0) != (height == 0)) {
    inputs.fail("set both width and height, or both 0 for the first image's shape");
  }
  side("width", width, edit);
  side("height", height, edit);
  if (edit && batch != 1) inputs.fail("an edit renders one image: batch must be 1");
  if (!edit && (batch < 1 || batch > maxBatch)) inputs.fail("batch must be 1 to " + std::to_string(maxBatch));
  plan::requireFiles(inputs, folders, files(*mode), model.title);

  std::vector<std::string> args = {"--prompt", *prompt, "--mode", *mode, "--width", std::to_string(width),
                                   "--height", std::to_string(height), "--seed", std::to_string(seed),
                                   "--batch", std::to_string(batch)};
  // One --image per picture, in input order. Gaps leave no trace: image_1 and image_3 become two
  // plain --image pairs.
  for (const auto& picture : pictures) {
    args.push_back("--image");
    args.push_back(picture);
  }
  return plan::imagePlan(model, node, std::move(args));
}

}  // namespace server
