/*
 * Hands Krea 2 graphs to the shared prompt, size, seed and batch planner, together with the model
 * files it needs and the batch limit of 4.
 */
#include "ServerCore/Krea2Plan.hpp"

#include "ServerCore/ImagePlanShape.hpp"

namespace server {
const std::vector<std::string> Krea2Plan::files = {
    "text_encoders/qwen3vl_4b_fp8_scaled.safetensors",
    "diffusion_models/krea2/krea2_turbo_int8_convrot.safetensors", "vae/qwen_image_vae.safetensors"};

H3Plan Krea2Plan::make(const plan::Graph& graph, const Folders& folders) {
  return plan::promptSizeSeedBatch(graph, folders, {"Krea2", "krea2", "a", "Krea 2"}, files, maxBatch);
}

}  // namespace server
