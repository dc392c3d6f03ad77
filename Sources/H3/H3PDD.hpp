#pragma once
// A PDD head bank: the fine-step video and audio output heads of a few-step LoRA file, fused
// into one head pair per evaluation block, with the block sigmas the sampler must follow and
// the trunk the bank was trained on.
#include <ATen/ATen.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraCore/LoRAFile.hpp"

namespace h3 {

class H3PDD {
 public:
  using Head = std::function<at::Tensor(const at::Tensor&)>;
  static constexpr double shiftVideo = 12.0;
  static constexpr double shiftAudio = 3.0;

  // Throws core::LoRALoadError malformed for a file without a consistent bank or a block count
  // the grid cannot be split into.
  H3PDD(const core::LoRAFile& file, std::optional<int64_t> nfe, float headStrength);

  int64_t fineSteps = 0;
  std::vector<int64_t> sizes;
  std::vector<double> bounds;
  at::Tensor videoW, videoB, audioW, audioB;
  float headStrength = 1.0f;
  bool enabled = true;
  std::optional<std::string> partition;

  int64_t nfe() const { return static_cast<int64_t>(sizes.size()); }
  std::vector<float> sigmas() const;
  // The evaluation block that starts at sigma (the last one also at its end, 0).
  std::optional<int64_t> block(double sigma) const;
  // The fused heads of the block that starts at sigma; none when the bank is disabled or sigma
  // starts no block (a pass off the bank's schedule keeps the tower's own heads).
  std::optional<std::pair<Head, Head>> heads(float sigma) const;

  struct Identity {
    std::optional<std::string> name;
    std::map<std::string, double> distances;
  };
  static Identity identifyTower(const at::Tensor& videoOutWeight, const std::string& directory);
  static std::vector<int64_t> partitionSteps(int64_t fineSteps, int64_t nfe, int64_t trainedBlock);
  static std::vector<double> fine(int64_t steps, double shift);
  static double shifted(double a, double b) { return a * b / ((a - 1) * b + 1); }
  static std::pair<at::Tensor, at::Tensor> fuse(const at::Tensor& w, const at::Tensor& b,
                                                const std::vector<double>& grid, const std::vector<int64_t>& sizes);
};

}  // namespace h3
