#pragma once
// MiniMax H3 Image and P-H3 Image graphs to "h3-image" worker jobs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ServerCore/PlanInputs.hpp"

namespace server::H3ImagePlan {

struct Model {
  std::string node;   // the node class that selects the model
  std::string flag;   // written after "--model"
  std::string title;  // the model's name in messages
  int maxImages = 0;
  int64_t minSide = 0, maxSide = 0;
  std::optional<int64_t> maxPixels;
};

extern const Model minimax;
extern const Model pH3;
extern const std::vector<Model> models;

inline constexpr const char* minimaxDiT = "diffusion_models/h3-image/minimax_h3_image_pruned_int8_convrot.safetensors";
inline constexpr const char* minimaxVAE = "vae/minimax_h3_image_vae_fp16.safetensors";
inline constexpr const char* pH3LoRA = "loras/h3/p-h3-image_lora_bf16.safetensors";
inline constexpr const char* pH3TextEncoder = "text_encoders/p-h3-image_text_encoder_int8_convrot.safetensors";
inline constexpr const char* pH3VAE = "vae/p-h3-image_vae_int8_convrot.safetensors";
inline constexpr const char* trevikH3 = "diffusion_models/h3/TrevikH3-V1.safetensors";

H3Plan make(const plan::Graph& graph, const Folders& folders);

}  // namespace server::H3ImagePlan
