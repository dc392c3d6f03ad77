#pragma once
// The one-block H3 tower of published widths that the block and forward benchmarks run (random
// int8 ConvRot projections, written once to the temporary folder), the clips they run it on,
// and ATen's bf16 and float32 GEMM rates they are held against.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "../VelmoraCore/BenchSupport.hpp"  // bench/VelmoraCore
#include "VelmoraCore/LinearLayer.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace bench::h3block {

constexpr int64_t kHidden = 5376;

// The published clip (33,230 rows), a short one for machines whose bf16 GEMM is slow, and a
// 1,234-row one on which GEMMs still dominate, for the LoRA group's share.
struct Clip {
  int64_t text, latentT, latentH, latentW, audioT;
};
constexpr Clip kClips[] = {{256, 37, 44, 80, 207}, {16, 1, 8, 8, 8}, {64, 5, 22, 40, 35}};

// A one-block tower of random int8 projections; the rest small or dense as the format has it.
inline std::string writeTower() {
  const auto path = std::filesystem::temp_directory_path() / "velmora-h3-block-bench.safetensors";
  if (std::filesystem::exists(path)) return path.string();
  std::map<std::string, core::StoredTensor> t;
  nlohmann::json layers = nlohmann::json::object();
  auto int8 = [&](const std::string& name, int64_t out, int64_t in) {
    t[name + ".weight"] = at::randint(-127, 128, {out, in}, at::kInt).to(at::kChar);
    t[name + ".weight_scale"] = at::rand({out, 1}) * 1e-3 + 1e-4;
    layers[name] = {{"format", "int8_tensorwise"}, {"convrot", true}, {"convrot_groupsize", 256}};
  };
  auto dense = [&](const std::string& name, int64_t out, int64_t in) {
    t[name + ".weight"] = at::randn({out, in}) * (1.0 / std::sqrt(double(in)));
  };
  auto norm = [&](const std::string& name, int64_t n) { t[name] = at::ones({n}); };
  dense("video_patch_proj", kHidden, 96);
  dense("audio_patch_proj", kHidden, 32);
  dense("condition_proj", kHidden, 64);
  t["rope.inv_freq"] = at::pow(10000.0, -at::arange(16, at::kFloat) / 16);
  t["adaln_t_table"] = at::randn({11, kHidden}) * 0.1;
  norm("token_refiner.final_norm.weight", kHidden);
  norm("blocks.0.norm1.weight", kHidden);
  norm("blocks.0.norm2.weight", kHidden);
  int8("blocks.0.attn.qkv_proj", 3 * 56 * 128, kHidden);
  int8("blocks.0.attn.out_proj", kHidden, 56 * 128);
  norm("blocks.0.attn.q_norm.weight", 128);
  norm("blocks.0.attn.k_norm.weight", 128);
  int8("blocks.0.mlp.fc1", 28672, kHidden);
  int8("blocks.0.mlp.fc2", kHidden, 14336);
  dense("blocks.0.adaln_proj.linear", 18 * kHidden, kHidden);
  norm("final_layer.norm.weight", kHidden);
  dense("final_layer.adaln_proj.linear", 2 * kHidden, kHidden);
  dense("final_layer.video_out", 96, kHidden);
  dense("final_layer.audio_out", 32, kHidden);
  core::saveSafeTensors(path, t, {{"_quantization_metadata", nlohmann::json{{"layers", layers}}.dump()}});
  return path.string();
}

// ATen's bf16 matmul with K 5376 and N 21504, M 4096 (or the clip's rows when fewer). Without
// native bf16 products it is a scalar loop (about 1 GFLOP/s): its rate is then taken on 16 rows.
inline double atenBf16Rate(int64_t m) {
  const int64_t rows = core::nativeBfloat16Products() ? m : std::min<int64_t>(m, 16);
  return bench::cachedRate("bf16 " + std::to_string(rows), [rows] {
    const at::Tensor x = at::randn({rows, 5376}).to(at::kBFloat16), w = at::randn({21504, 5376}).to(at::kBFloat16);
    at::Tensor y = at::empty({rows, 21504}, x.options());
    const double s = bench::bestSeconds([&] { at::mm_out(y, x, w.t()); }, 1);
    return 2.0 * rows * 21504 * 5376 / s * 1e-9;
  });
}

// ATen's float32 matmul of the same shape: what the products are held against without native bf16.
inline double atenF32Rate(int64_t m) {
  return bench::cachedRate("f32 " + std::to_string(m), [m] {
    const at::Tensor x = at::randn({m, 5376}), w = at::randn({21504, 5376});
    at::Tensor y = at::empty({m, 21504});
    const double s = bench::bestSeconds([&] { at::mm_out(y, x, w.t()); }, 1);
    return 2.0 * m * 21504 * 5376 / s * 1e-9;
  });
}

}  // namespace bench::h3block
