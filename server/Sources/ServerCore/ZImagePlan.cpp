/*
 * Plans a graph by handing the shared promptSizeSeedBatch builder this model's labels, its three
 * weight files and the batch limit of 4.
 */
#include "ServerCore/ZImagePlan.hpp"

#include "ServerCore/ImagePlanShape.hpp"

namespace server {

const std::vector<std::string> ZImagePlan::files = {
    "text_encoders/qwen_3_4b.safetensors", "diffusion_models/zit/z_image_turbo_bf16.safetensors",
    "vae/ae.safetensors"};

H3Plan ZImagePlan::make(const plan::Graph& graph, const Folders& folders) {
  return plan::promptSizeSeedBatch(graph, folders, {"ZImage", "zimage", "a", "Z-Image"}, files, maxBatch);
}

}  // namespace server
