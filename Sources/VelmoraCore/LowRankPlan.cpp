/*
 * Reads a JSON plan that gives a rank per layer name, then builds those layers from factor files
 * on request. The read step checks the plan's structure and resolves the factors folder, but opens
 * no factor file. The linear step loads one file per layer and cuts both factors to the planned
 * rank, so a rank that does not suit its file shows up only there.
 */
#include "VelmoraCore/LowRankPlan.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Support/AtomicFile.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace core {

LowRankPlan LowRankPlan::read(const std::string& path) {
  // The same bound as a checkpoint's header, checked before anything is read.
  std::error_code sizeError;
  // The error_code overload does not throw; if the size cannot be had, the check is skipped and
  // the read below goes ahead.
  const auto size = std::filesystem::file_size(path, sizeError);
  if (!sizeError && size > kMaxSafeTensorsHeader)
    throw LoadError::unsupported(path + ": " + std::to_string(size) + " bytes, over the limit of " +
                                 std::to_string(kMaxSafeTensorsHeader) + " bytes for a plan");
  const std::string text = support::readFile(path);
  nlohmann::json plan;
  try {
    plan = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw LoadError::unsupported(path + ": " + e.what());
  }
  const auto shapeError = LoadError::unsupported(path + ": expected {factors, layers: {name: rank}}");
  if (!plan.is_object()) throw shapeError;
  auto factors = plan.find("factors");
  auto layers = plan.find("layers");
  if (factors == plan.end() || !factors->is_string() || layers == plan.end() || !layers->is_object())
    throw shapeError;
  LowRankPlan out;
  out.path = path;
  for (auto it = layers->begin(); it != layers->end(); ++it) {
    // Only JSON integers pass, so 8.0 is refused. The range is not checked here; linear rejects a
    // rank below 1.
    if (!it->is_number_integer()) throw shapeError;
    out.layers[it.key()] = it->get<int64_t>();
  }
  out.factors = factors->get<std::string>();
  // A relative folder is taken from the plan's own location, not the working directory: "factors"
  // in /data/plan.json becomes /data/factors.
  if (out.factors.empty() || out.factors.front() != '/') {
    auto folder = std::filesystem::path(path).parent_path();
    out.factors = (folder / out.factors).string();
  }
  // If the entry is absent or not a string, dtype stays unset and linear uses the caller's.
  if (auto dtype = plan.find("dtype"); dtype != plan.end() && dtype->is_string()) {
    const auto& value = dtype->get_ref<const std::string&>();
    if (value == "float32") out.dtype = at::kFloat;
    else if (value == "bfloat16") out.dtype = at::kBFloat16;
    else throw LoadError::unsupported(path + ": dtype " + value + " (float32 or bfloat16)");
  }
  return out;
}

std::shared_ptr<LowRankLinear> LowRankPlan::linear(const std::string& name,
                                                   const std::optional<at::Tensor>& bias,
                                                   at::ScalarType dtype) const {
  auto entry = layers.find(name);
  // Null tells the caller that the plan does not cover this layer; it is not an error.
  if (entry == layers.end()) return nullptr;
  const std::string file = factors + "/" + name + ".safetensors";
  auto tensors = loadSafeTensors(file).tensors;
  const int64_t r = entry->second;
  auto a = tensors.find("a"), b = tensors.find("b");
  if (a == tensors.end() || b == tensors.end() || r < 1 || b->second.array.dim() != 2 ||
      a->second.array.dim() != 2 || b->second.array.size(0) < r)
    throw LoadError::unsupported(file + ": no a/b at rank " + std::to_string(r));
  const at::Tensor& storedA = typedArray(a->second, file, "a");
  // Keeps the first r columns of a, and the next step the first r rows of b: at rank 16, [1024,
  // 64] and [64, 4096] become [1024, 16] and [16, 4096]. The min keeps narrow within bounds when a
  // has fewer than r columns; the LowRankLinear constructor then refuses the mismatched pair.
  at::Tensor A = storedA.narrow(1, 0, std::min(r, storedA.size(1))).contiguous();
  // B's transpose is contiguous: the product x · Bᵀ reads it row by row.
  at::Tensor B = typedArray(b->second, file, "b").narrow(0, 0, r).t().contiguous().t();
  // A dtype named in the plan wins over the argument, which hides the member of the same name,
  // hence this->.
  return std::make_shared<LowRankLinear>(A, B, bias, this->dtype.value_or(dtype), name);
}

}  // namespace core
