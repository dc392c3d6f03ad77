/*
 * Runs the int8 and packed layers in float16 on data chosen to strain that type's range, and
 * measures them against a float32 layer with resident storage. For each group setting a fresh
 * reference is computed, then both storages are compared with it; the first bad pair throws after
 * its line is printed.
 */
#include "velmora/Checks/Int8Float16Check.hpp"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "Support/NumberText.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {

void runInt8Float16Check(const CommandArgs& args) { Int8Float16Check::run(args); }

namespace Int8Float16Check {
namespace {

using Storage = core::Int8Linear::Storage;

// Signs alternate like a chessboard and the magnitude depends on the row alone, from 64 to 123
// (row 59 has 64 + 59 = 123). Together with the alternating input, the terms of a row all get the
// same sign when there is no group.
at::Tensor weight() {
  at::Tensor w = at::empty({128, 64}, at::kChar);
  auto a = w.accessor<int8_t, 2>();
  for (int64_t r = 0; r < 128; ++r) {
    for (int64_t c = 0; c < 64; ++c) {
      const int64_t m = 64 + r % 60;
      a[r][c] = static_cast<int8_t>((r + c) % 2 == 0 ? m : -m);
    }
  }
  return w;
}

// Without a group, row 59 sums to 64 * 30 * 123 = 236160 in magnitude before scaling, far past the
// float16 limit of 65504, while the scaled answer is only 236.16. A layer that held the unscaled
// sum in float16 would give infinity. The value 30 is exact in float16, so converting the input
// adds no error.
at::Tensor input() {
  at::Tensor x = at::empty({1, 64}, at::kFloat);
  for (int64_t c = 0; c < 64; ++c) x[0][c] = c % 2 == 0 ? 30.0f : -30.0f;
  return x;
}

std::string dtypeText(at::ScalarType t) {
  switch (t) {
    case at::kFloat: return "float32";
    case at::kHalf: return "float16";
    case at::kBFloat16: return "bfloat16";
    default: return c10::toString(t);
  }
}

void checkPair(std::ostream& out, const at::Tensor& w, const at::Tensor& scale, const at::Tensor& x,
               std::optional<int64_t> group, Storage storage, const at::Tensor& ref) {
  const std::string name(core::storageName(storage));
  const core::Int8Linear layer(name, w, scale, std::nullopt, group, storage, at::kHalf, false);
  const at::Tensor y = layer(x.to(at::kHalf));
  if (y.scalar_type() != at::kHalf) {
    throw SmokeError(name + " answered in " + dtypeText(y.scalar_type()) + ", not fp16");
  }
  const at::Tensor yf = y.to(at::kFloat);
  const int32_t nonfinite = yf.isfinite().logical_not().sum().item<int32_t>();
  // Values that aren't finite become zero for the error figure only, so the printed line stays
  // readable; their count is what fails the pair.
  const at::Tensor clean = at::where(yf.isfinite(), yf, at::zeros_like(yf));
  const float worst = (clean - ref).abs().max().item<float>();
  const float peak = ref.abs().max().item<float>();
  char line[160];
  std::snprintf(line, sizeof line, "  %s group %s: %d not finite, worst error %.4f of peak %.1f",
                name.c_str(), group ? std::to_string(*group).c_str() : "none", nonfinite,
                static_cast<double>(worst), static_cast<double>(peak));
  out << line << std::endl;
  if (nonfinite != 0) {
    throw SmokeError(name + " gave " + std::to_string(nonfinite) + " values that aren't finite");
  }
  // The bound is relative to the reference peak: at a peak of 236.16 it allows about 0.47, nearly
  // four float16 steps of 0.125 at that size.
  if (worst > 0.002f * peak) throw SmokeError(name + " is off by " + support::formatFloat(worst));
}

}  // namespace

void run(const CommandArgs& args) {
  // The CPU is the only device here, so "--cpu" changes nothing.
  if (!args.empty() && !(args.size() == 1 && args[0] == "--cpu")) {
    // Accepts no arguments or exactly one "--cpu"; anything else, even the flag given twice, is
    // refused.
    throw SmokeError("usage: velmora int8-fp16-check [--cpu]");
  }
  check(std::cout);
}

void check(std::ostream& out) {
  const at::Tensor w = weight();
  const at::Tensor scale = at::full({128, 1}, 0.001f);
  const at::Tensor x = input();
  for (std::optional<int64_t> group : {std::optional<int64_t>(), std::optional<int64_t>(16)}) {
    // The group is part of what the layer computes, so each setting needs its own reference.
    const core::Int8Linear reference("resident", w, scale, std::nullopt, group, Storage::resident,
                                     at::kFloat, false);
    const at::Tensor ref = reference(x);
    for (Storage storage : {Storage::int8, Storage::packed}) checkPair(out, w, scale, x, group, storage, ref);
  }
  out << "int8-fp16-check: all checks passed" << std::endl;
}

}  // namespace Int8Float16Check
}  // namespace velmora

namespace velmora {

const CommandHelp& int8Float16CheckHelp() {
  static const CommandHelp help{
      "usage: velmora int8-fp16-check [--cpu]\n"
      "The int8 layer's float16 storage against its float32 form.",
      {{"--cpu", "", "accepted for compatibility; the CPU is the only device here"}}};
  return help;
}
}  // namespace velmora
