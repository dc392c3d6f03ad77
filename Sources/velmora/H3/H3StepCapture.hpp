#pragma once
// The per-step recorder of an H3 render's base pass: with --capture-steps every step's input
// latents, predictions and sigma go to <dir>/step_NN.safetensors (a teacher for later runs);
// with --teacher each step starts from a teacher's recorded inputs; with --compare (or the
// teacher) each step is compared with a recorded run. Every step's figures go to steps.json in
// the output folder. The low-rank sweep replaces one layer of a plan at a time and compares
// the predictions at the teacher's inputs, into sweep.json.
#include <ATen/ATen.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "H3/H3Layout.hpp"
#include "H3/H3Sampler.hpp"
#include "H3/H3Transformer.hpp"

namespace core {
struct LowRankPlan;
}

namespace velmora {

class H3StepCapture {
 public:
  // Creates the save folder (its error is thrown); compare defaults to the teacher folder.
  H3StepCapture(std::optional<std::string> save, std::optional<std::string> teacher,
                std::optional<std::string> compare, std::string out);

  // The teacher's inputs of a step; none without a teacher. Throws an H3PromptError naming a
  // missing or incomplete step file.
  std::optional<std::pair<at::Tensor, at::Tensor>> teacherInput(int step) const;
  // After every model evaluation of the base pass: records, compares, saves and rewrites
  // steps.json.
  void onModel(int step, float sigma, const at::Tensor& xv, const at::Tensor& xa, const at::Tensor& v1,
               const at::Tensor& a1);
  // steps.json, rewritten whole; its errors are ignored.
  void write() const;

  static nlohmann::json stats(const at::Tensor& array);
  static nlohmann::json compare(const at::Tensor& a, const at::Tensor& b);
  // "<dir>/step_%02d.safetensors".
  static std::string stepFile(const std::string& dir, int step);

  // The plan's layers one at a time in block order (each put back, however its turn ends),
  // with the baseline "none" first; rows already in sweep.json are kept and not run again.
  static void sweep(h3::H3Transformer& model, const h3::H3Sampler& sampler,
                    const h3::H3Transformer::Conditioning& conditioning, const h3::H3Layout& layout,
                    const core::LowRankPlan& plan, const std::string& teacher, const std::vector<int64_t>& steps,
                    const std::string& out);

  const std::optional<std::string> saveDir, teacherDir, compareDir;
  const std::string out;
  nlohmann::json steps = nlohmann::json::array();
};

}  // namespace velmora
