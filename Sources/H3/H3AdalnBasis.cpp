/*
 * Finds the basis file fitted to a given tower and uses it to rewrite LoRA factors for that tower.
 * match compares the tower's table with the one in each candidate file and returns the first that
 * agrees; rebase then folds that basis into a factor, turning the constant part of the map into a
 * bias. Sums run in double and are stored as float32.
 */
#include "H3/H3AdalnBasis.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "VelmoraCore/SafeTensors.hpp"

namespace h3 {
namespace fs = std::filesystem;

namespace {

std::vector<double> doubles(const at::Tensor& t) {
  const at::Tensor f = t.to(at::kFloat).contiguous().flatten();
  const float* p = f.data_ptr<float>();
  return std::vector<double>(p, p + f.numel());
}

std::string shortNumber(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

}  // namespace

H3AdalnBasis H3AdalnBasis::match(const at::Tensor& table, const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be read ends the loop without throwing; with no names collected, the
  // error at the end of match reports it.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // 18 is the length of "basis_" plus ".safetensors", so a name with nothing between them is
    // passed over.
    if (name.size() > 18 && name.rfind("basis_", 0) == 0 && name.ends_with(".safetensors")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  const at::Tensor want = table.to(at::kFloat);
  std::vector<std::string> seen;
  for (const std::string& name : names) {
    const core::SafeTensors file = core::loadSafeTensors(fs::path(directory) / name);
    const auto find = [&](const char* key) -> const at::Tensor* {
      auto it = file.tensors.find(key);
      if (it == file.tensors.end()) return nullptr;
      // A refused stored type ends the whole search with an error; it does not move on to the next
      // file.
      if (auto refusal = core::storedTypeRefusal(key, it->second.dtype)) throw core::LoRALoadError::malformed(name, *refusal);
      return &it->second.array;
    };
    const at::Tensor *t = find("adaln_t_table"), *c = find("c"), *v = find("V");
    if (!t || !c || !v || t->sizes() != want.sizes()) continue;
    // An empty table counts as equal, because max() throws on a tensor without elements.
    const double d = t->numel() ? (t->to(at::kFloat) - want).abs().max().item<double>() : 0.0;
    // "basis_abc.safetensors" has 21 characters, so 3 are taken from position 6: "abc".
    const std::string trunk = name.substr(6, name.size() - 6 - 12);
    if (d <= 1e-6) {
      if (v->dim() != 2) throw core::LoRALoadError::malformed(name, "V is not a matrix");
      return {trunk, doubles(*c), doubles(*v), v->size(0), v->size(1)};
    }
    seen.push_back(trunk + " " + shortNumber(d));
  }
  std::string list;
  for (size_t i = 0; i < seen.size(); ++i) list += (i ? ", " : "") + seen[i];
  throw core::LoRALoadError::malformed(directory, "this tower's adaln_t_table matches no shipped basis (max |Δ|: " +
                                                      list + "); refitting a basis onto a different table isn't ported");
}

// Substituting e = c + V·z gives A·e = (A·V)·z + A·c. The first part is the new A, the second no
// longer depends on the input. With A = [2], c = [3] and V = [0.5], the new A is [1] and the
// constant is 6.
core::LoRAFactor H3AdalnBasis::rebase(const core::LoRAFactor& factor, const std::string& target) const {
  const at::Tensor a = factor.a.to(at::kFloat).contiguous();
  if (a.dim() != 2 || a.size(1) != width || static_cast<int64_t>(c.size()) < width)
    throw core::LoRALoadError::malformed("basis_" + trunk, target + ": adaLN LoRA is " +
                                                               std::to_string(a.dim() == 2 ? a.size(1) : -1) +
                                                               " wide, the basis maps " + std::to_string(width) +
                                                               " time-embedding features");
  const int64_t rank = a.size(0);
  at::Tensor rebased = at::empty({rank, curve}, at::kFloat);
  at::Tensor s = at::empty({rank}, at::kFloat);
  const float* ap = a.data_ptr<float>();
  for (int64_t f = 0; f < rank; ++f) {
    std::vector<double> row(static_cast<size_t>(curve), 0.0);
    double sum = 0;
    for (int64_t j = 0; j < width; ++j) {
      const double x = ap[f * width + j];
      for (int64_t k = 0; k < curve; ++k) row[static_cast<size_t>(k)] += x * v[static_cast<size_t>(j * curve + k)];
      sum += x * c[static_cast<size_t>(j)];
    }
    for (int64_t k = 0; k < curve; ++k) rebased.data_ptr<float>()[f * curve + k] = static_cast<float>(row[static_cast<size_t>(k)]);
    s.data_ptr<float>()[f] = static_cast<float>(sum);
  }
  core::LoRAFactor out;
  out.a = rebased;
  out.b = factor.b;
  out.scale = factor.scale;
  // The scale is already multiplied into the bias, while a and b still need it, so the bias must
  // not be scaled again.
  out.bias = factor.scale * at::matmul(factor.b.to(at::kFloat), s);
  return out;
}

}  // namespace h3
