/*
 * Decides whether the INT8 attention can be used by running it on synthetic input and comparing it
 * with ordinary attention. check walks a short list of staging settings, writes each into the
 * shared INT8 settings and probes it, stopping at the first that passes. The probe covers a dense
 * run, judged by relative error, and a sparse run, judged by finiteness. The two reference
 * functions recompute the statistics and quantised tiles with whole-array operations, as a
 * yardstick for the tile-by-tile versions.
 */
#include "H3/H3VSAAvailability.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "VelmoraCore/Compute/Compute.hpp"

namespace h3 {
namespace {

struct Candidate {
  bool staged;
  int64_t qbs;
  // Identifies a configuration for removing duplicates. Unlike label, it keeps the query block
  // count even when staging is off.
  std::string key() const { return std::string(staged ? "true" : "false") + "/" + std::to_string(qbs); }
  std::string label() const {
    return staged ? "staged K/V tiles, " + std::to_string(qbs) + " query blocks per group" : "device K/V reads";
  }
};

at::Tensor wave(double f) {
  return at::sin(at::arange(1056 * 256, at::kFloat) * static_cast<float>(f)).reshape({1056, 2, 128}).to(at::kBFloat16);
}

// Sums and maxima of every tile over its 64 slots, [H, NB, 128].
at::Tensor tileView(const at::Tensor& x, const H3VSAPlan& plan) {
  // Gives [NB, 64, H, 128], so dimension 1 runs over the slots of a tile.
  return H3VSA::toTiles(x.to(at::kFloat), plan).reshape({plan.blocks(), 64, x.size(1), x.size(2)});
}

// The range is symmetric, so -128 is never produced and adding 128 to a value code stays within 1
// to 255.
at::Tensor codes(const at::Tensor& x) { return at::clamp(at::round(x), -127, 127); }

// A per-group scale: max / 127 where the maximum is above 0, else 1.
at::Tensor scaleOf(const at::Tensor& maxima) {
  // An all-zero group gets scale 1, which keeps the reciprocals taken in referenceQuant finite.
  return at::where(maxima.gt(0), maxima / 127.0f, at::ones_like(maxima));
}

}  // namespace

H3VSAAvailability::Seams H3VSAAvailability::realSeams() {
  return {[] { return H3VSAInt8::defaultPath() != H3VSAInt8::Path::portable; }, [] { return probeAttention(); }};
}

bool H3VSAAvailability::metalAttentionAvailable() {
  // A function-local static runs the check once, even if several threads make the first call
  // together.
  static const bool available = check(realSeams());
  return available;
}

bool H3VSAAvailability::check(const Seams& seams) {
  const char* sw = std::getenv("VELMORA_METAL_ATTN");
  if (sw && std::strcmp(sw, "off") == 0) {
    std::cout << "note: VELMORA_METAL_ATTN=off, INT8 attention kernels disabled" << std::endl;
    return false;
  }
  if (!seams.cpuGate()) {
    std::cout << "note: INT8 attention on CPUs needs AVX-512 VNNI and BW, or AVX2 and FMA" << std::endl;
    return false;
  }
  const Candidate candidates[] = {{H3VSAInt8::stageKV(), H3VSAInt8::denseQueryBlocksPerGroup()},
                                  {H3VSAInt8::stageKV(), 1},
                                  {false, 1}};
  // The candidates can coincide. Settings of staged with 4 blocks give three distinct trials,
  // staged with 1 gives two, and unstaged with 1 gives one.
  std::set<std::string> tried;
  for (const Candidate& c : candidates) {
    if (!tried.insert(c.key()).second) continue;
    // The settings must be written before the probe, because the attention reads them from there.
    // They stay in place afterwards, so a passing configuration is the one later calls use.
    H3VSAInt8::setStageKV(c.staged);
    H3VSAInt8::setDenseQueryBlocksPerGroup(c.qbs);
    Probe p;
    try {
      p = seams.probe();
    } catch (const std::exception& e) {
      std::cout << "note: INT8 attention (" << c.label() << ") failed here: " << e.what() << std::endl;
      continue;
    }
    if (p.denseErr < 0.05f && p.sparseFinite) return true;
    char line[256];
    std::snprintf(line, sizeof line,
                  "note: INT8 attention (%s) gives wrong results on this CPU (dense rel err %.3f, sparse finite %s)",
                  c.label().c_str(), static_cast<double>(p.denseErr), p.sparseFinite ? "yes" : "no");
    std::cout << line << std::endl;
  }
  return false;
}

H3VSAAvailability::Probe H3VSAAvailability::probeAttention() {
  const at::Tensor q = wave(0.37);
  const at::Tensor k = (0.5f * q.to(at::kFloat) + 0.5f * wave(0.53).to(at::kFloat)).to(at::kBFloat16);
  const at::Tensor v = (1.0f + 0.5f * wave(0.71).to(at::kFloat)).to(at::kBFloat16);
  Probe p;
  const at::Tensor dense = H3VSAInt8::attention(q, k, v, H3VSAPlan::dense(1056), false, 0.1).to(at::kFloat);
  // This equals 1 / sqrt(128), the usual attention scale for heads 128 wide.
  const float scale = 0.0883883461f;
  const at::Tensor ref = core::scaledDotProductAttention(q.permute({1, 0, 2}).unsqueeze(0), k.permute({1, 0, 2}).unsqueeze(0),
                                                         v.permute({1, 0, 2}).unsqueeze(0), scale)[0]
                             .permute({1, 0, 2})
                             .to(at::kFloat);
  // The error is the norm of the difference over the norm of the reference. A NaN or infinite
  // result is turned into infinity, so it fails the 0.05 limit and prints as such.
  const float err = ((dense - ref).pow(2).sum().sqrt() / ref.pow(2).sum().sqrt()).item<float>();
  p.denseErr = std::isfinite(err) ? err : std::numeric_limits<float>::infinity();
  const auto plan = H3VSAPlan::fromSegments({{0, 32, false}, {32, 1056, true}}, 16, 16, 16, 1056);
  const at::Tensor sparse = H3VSAInt8::attention(q, k, v, plan, true, 0.1).to(at::kFloat);
  // The comparison is false for NaN as well as for infinity, so one bad element makes the flag
  // false.
  p.sparseFinite = sparse.abs().lt(std::numeric_limits<float>::infinity()).all().item<bool>();
  return p;
}

H3VSAInt8::Stats H3VSAAvailability::referenceStats(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                                   const H3VSAPlan& plan) {
  // from_blob borrows the plan's memory, and the const_cast is there because it takes a mutable
  // pointer. The data is only read, and the conversion to float makes a copy.
  const at::Tensor len = at::from_blob(const_cast<int32_t*>(plan.blockLen.data()), {plan.blocks()}, at::kInt)
                             .to(at::kFloat)
                             .clamp_min(1)
                             .reshape({1, plan.blocks(), 1});
  const at::Tensor qs = tileView(q, plan).sum(1).permute({1, 0, 2});
  const at::Tensor ks = tileView(k, plan).sum(1).permute({1, 0, 2});
  const at::Tensor vm = std::get<0>(tileView(v, plan).abs().max(1)).permute({1, 0, 2});
  return {(qs / len).contiguous(), (ks / len).contiguous(), ks.contiguous(), vm.contiguous()};
}

H3VSAInt8::Tiles H3VSAAvailability::referenceQuant(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                                   const H3VSAPlan& plan, const at::Tensor& kmean,
                                                   const at::Tensor& vsc) {
  const int64_t nb = plan.blocks(), h = q.size(1);
  const at::Tensor real = plan.srcTensor().ge(0).reshape({nb, 64, 1, 1});
  // Empty slots are forced to 0 after centring. Otherwise they would hold minus the mean and could
  // raise the tile's key scale.
  const at::Tensor centred = at::where(real, tileView(k, plan) - kmean.unsqueeze(0).unsqueeze(0), at::zeros({}, at::kFloat));
  const at::Tensor ksc = scaleOf(centred.abs().amax({1, 3}));  // [NB, H]
  const at::Tensor k8 = codes(centred * (1.0f / ksc).reshape({nb, 1, h, 1})).to(at::kChar).permute({2, 0, 1, 3});
  // Values have one scale per head and channel, and their codes are offset by 128 to fit unsigned
  // bytes, so a value of 0 is stored as 128.
  const at::Tensor v8 = (codes(tileView(v, plan) * (1.0f / vsc).unsqueeze(0).unsqueeze(0)) + 128).to(at::kByte).permute({2, 0, 1, 3});
  // Queries are scaled in groups of 16 slots, which gives four scales per tile and head where keys
  // have one.
  const at::Tensor qg = tileView(q, plan).reshape({nb * 4, 16, h, 128});
  const at::Tensor qsc = scaleOf(qg.abs().amax({1, 3}));  // [NB*4, H]
  const at::Tensor q8 = codes(qg * (1.0f / qsc).reshape({nb * 4, 1, h, 1})).to(at::kChar).reshape({nb * 64, h, 128}).permute({1, 0, 2});
  return {q8.contiguous(), qsc.t().contiguous(), k8.contiguous(), ksc.t().contiguous(), v8.contiguous(), vsc, {}};
}

}  // namespace h3
