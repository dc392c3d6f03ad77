/*
 * Checks the four head tensors of a LoRA file, splits their k fine steps into evaluation blocks
 * and averages the heads of each block, weighted by how far sigma falls at each step. The
 * constructor does it once: partitionSteps() gives the sizes, fine() a sigma grid each for video
 * and audio, fuse() one head per block. Later lookups go from a sigma through block() to the index
 * that heads() applies to all four fused tensors. identifyTower() stands apart and compares a
 * weight with reference files.
 */
#include "H3/H3PDD.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LinearLayer.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

using core::LoRALoadError;

std::string listText(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// std::stoll skips leading blanks and stops at the first non-digit, so both ends are checked: "
// 32" and "32x" give none, as do empty and out-of-range texts.
std::optional<int64_t> integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  try {
    const long long v = std::stoll(text, &used);
    if (used != text.size() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// With 32 fine steps and b = 4, nfe 8 gives eight blocks of 4 and nfe 4 gives four of 8. An nfe of
// 16 divides the grid too but is refused, as its blocks of 2 are neither b nor 2b.
std::vector<int64_t> H3PDD::partitionSteps(int64_t fine, int64_t nfe, int64_t b) {
  std::vector<int64_t> sizes;
  if (nfe > 0 && fine % nfe == 0) {
    sizes.assign(nfe, fine / nfe);
  } else if (nfe == 6 && fine == 32) {
    // 6 does not divide 32, so the split is spelled out, with the longer blocks first, at the high
    // sigmas.
    sizes = {8, 8, 4, 4, 4, 4};
  } else {
    throw LoRALoadError::malformed("pdd", "nfe " + std::to_string(nfe) + " doesn't divide the " +
                                              std::to_string(fine) + "-step grid");
  }
  for (int64_t s : sizes) {
    if (s != b && s != 2 * b) {
      throw LoRALoadError::malformed("pdd", "nfe " + std::to_string(nfe) + " gives blocks " + listText(sizes) +
                                                "; trained blocks are " + std::to_string(b) + " or " +
                                                std::to_string(2 * b) + " fine steps (nfe 8, 6 or 4)");
    }
  }
  return sizes;
}

// Returns n + 1 values falling from 1 to 0, since shifted() leaves both ends in place. The
// midpoint 0.5 becomes 6 / 6.5 = 0.923 with shift 12 and 1.5 / 2 = 0.75 with shift 3.
std::vector<double> H3PDD::fine(int64_t n, double s) {
  std::vector<double> grid;
  for (int64_t i = 0; i <= n; ++i) grid.push_back(shifted(s, static_cast<double>(n - i) / static_cast<double>(n)));
  return grid;
}

std::pair<at::Tensor, at::Tensor> H3PDD::fuse(const at::Tensor& w, const at::Tensor& b, const std::vector<double>& grid,
                                              const std::vector<int64_t>& sizes) {
  auto wf = w.to(at::kFloat), bf = b.to(at::kFloat);
  std::vector<at::Tensor> fusedW, fusedB;
  int64_t a = 0;
  for (int64_t s : sizes) {
    double total = 0;
    for (int64_t k = a; k < a + s; ++k) total += grid[k] - grid[k + 1];
    std::vector<float> weights;
    // The weights of a block sum to 1: grid values 1, 0.9, 0.6 fall by 0.1 and 0.3, which gives
    // 0.25 and 0.75.
    for (int64_t k = a; k < a + s; ++k) weights.push_back(static_cast<float>((grid[k] - grid[k + 1]) / total));
    // from_blob borrows the vector's memory, which ends with this iteration, hence the clone.
    auto wt = at::from_blob(weights.data(), {s}, at::kFloat).clone();
    fusedW.push_back((wf.narrow(0, a, s) * wt.view({s, 1, 1})).sum(0));
    fusedB.push_back((bf.narrow(0, a, s) * wt.view({s, 1})).sum(0));
    a += s;
  }
  return {at::stack(fusedW), at::stack(fusedB)};
}

H3PDD::H3PDD(const core::LoRAFile& file, std::optional<int64_t> nfeGiven, float strength) {
  const char* names[4] = {"proj_out.weight", "proj_out.bias", "audio_proj_out.weight", "audio_proj_out.bias"};
  std::vector<at::Tensor> t;
  for (const char* n : names) {
    auto it = file.extras.find(n);
    if (it == file.extras.end()) throw LoRALoadError::malformed(file.path, "no PDD head bank (proj_out / audio_proj_out)");
    t.push_back(it->second);
  }
  const int64_t k = t[0].dim() == 3 ? t[0].size(0) : -1;
  bool agree = k > 0 && t[2].dim() == 3 && t[1].dim() == 2 && t[3].dim() == 2;
  for (const auto& x : t) agree = agree && x.size(0) == k;
  if (agree) agree = t[1].size(1) == t[0].size(1) && t[3].size(1) == t[2].size(1);
  if (!agree) {
    throw LoRALoadError::malformed(file.path, "head bank shapes " + core::shapeText(t[0]) + " / " +
                                                  core::shapeText(t[2]) + " disagree");
  }
  if (auto it = file.metadata.find("pdd_num_steps"); it != file.metadata.end()) {
    // An unreadable number gives none, which differs from k, so it is refused like a wrong one. An
    // unreadable pdd_block_size just leaves the default of 4.
    if (integer(it->second) != k)
      throw LoRALoadError::malformed(file.path, "pdd_num_steps " + it->second + " but " + std::to_string(k) + " heads");
  }
  int64_t trained = 4;
  if (auto it = file.metadata.find("pdd_block_size"); it != file.metadata.end())
    if (auto v = integer(it->second); v && *v > 0) trained = *v;
  fineSteps = k;
  sizes = partitionSteps(k, nfeGiven.value_or(k / trained), trained);
  const auto video = fine(k, shiftVideo), audio = fine(k, shiftAudio);
  std::tie(videoW, videoB) = fuse(t[0], t[1], video, sizes);
  std::tie(audioW, audioB) = fuse(t[2], t[3], audio, sizes);
  core::eval({videoW, videoB, audioW, audioB});
  int64_t offset = 0;
  // The bounds come from the video grid alone; the audio grid only weights the audio heads. Blocks
  // of 4 pick entries 0, 4, 8 and so on up to entry k, which is 0.
  bounds.push_back(video[0]);
  for (int64_t s : sizes) bounds.push_back(video[offset += s]);
  headStrength = strength;
  std::vector<std::string> candidates;
  for (const char* key : {"pdd_partition", "source_file"})
    if (auto it = file.metadata.find(key); it != file.metadata.end()) candidates.push_back(lower(it->second));
  candidates.push_back(lower(file.path));
  for (const auto& c : candidates) {
    const bool fl = c.find("fl2va") != std::string::npos, ref = c.find("ref2va") != std::string::npos;
    // A text that names both or neither decides nothing, and the next candidate is tried.
    if (fl != ref) {
      partition = fl ? "fl2va" : "ref2va";
      break;
    }
  }
}

std::vector<float> H3PDD::sigmas() const {
  return std::vector<float>(bounds.begin(), bounds.end());
}

// The bounds are doubles but sigmas() hands them out as floats, so a returning sigma is matched
// within a tolerance.
std::optional<int64_t> H3PDD::block(double sigma) const {
  const int64_t n = nfe();
  for (int64_t j = 0; j < n; ++j)
    if (std::abs(sigma - bounds[j]) <= 1e-6) return j;
  if (std::abs(sigma - bounds[n]) <= 1e-6) return n - 1;
  return std::nullopt;
}

std::optional<std::pair<H3PDD::Head, H3PDD::Head>> H3PDD::heads(float sigma) const {
  if (!enabled) return std::nullopt;
  const auto j = block(sigma);
  if (!j) return std::nullopt;
  auto vw = videoW[*j], vb = videoB[*j], aw = audioW[*j], ab = audioB[*j];
  // The closures hold the tensors by value, so a head stays usable after this object is gone.
  return std::make_pair(Head([vw, vb](const at::Tensor& x) { return core::linearForward(x, vw, vb); }),
                        Head([aw, ab](const at::Tensor& x) { return core::linearForward(x, aw, ab); }));
}

H3PDD::Identity H3PDD::identifyTower(const at::Tensor& videoOutWeight, const std::string& directory) {
  Identity id;
  auto v = videoOutWeight.to(at::kFloat);
  std::optional<double> best;
  for (const char* name : {"fl2va", "ref2va"}) {
    at::Tensor r;
    try {
      core::Checkpoint ck(directory + "/video_out_" + name + ".safetensors");
      if (!ck.has("video_out_weight")) continue;
      r = ck.tensor("video_out_weight").to(at::kFloat).clone();
    } catch (const std::exception&) {
      continue;
    }
    if (r.sizes() != v.sizes()) continue;
    const double d = (v - r).pow(2).sum().sqrt().item<double>() / r.pow(2).sum().sqrt().item<double>();
    id.distances[name] = d;
    if (!best || d < *best) {
      best = d;
      id.name = name;
    }
  }
  // The nearest reference counts only within a relative distance of 0.015: a best of 0.02 clears
  // the name, while the measured distances are still returned.
  if (!best || *best > 0.015) id.name.reset();
  return id;
}

}  // namespace h3
