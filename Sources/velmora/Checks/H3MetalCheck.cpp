/*
 * Compares the int8 row quantiser, the scaled GEMM and the layers built on them with references,
 * demanding equal outputs; only the row scales get a tolerance. The run tests its gate, then goes
 * from the selection rules to the two kernels and on to a whole layer, whose reference is made
 * with those same kernels, so they have to be checked first. The selection and the dispatch counts
 * are state held by Int8GEMM, which is why scopes must restore the one and each counted step
 * resets the other. A failed requirement throws and ends the run.
 */
#include "velmora/Checks/H3MetalCheck.hpp"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <bit>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "H3/H3BlockTrace.hpp"
#include "H3/H3PrecisionCheck.hpp"
#include "VelmoraCore/ConvRot.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/Int8MetalH3.hpp"
#include "velmora/Checks/H3DiagnosticsCheck.hpp"
#include "velmora/H3/H3SharedTextCheck.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {

// The arguments are ignored rather than rejected, since the command has no options.
void runH3MetalCheck(const CommandArgs&) { H3MetalCheck::run(); }

namespace H3MetalCheck {
namespace {

using core::Int8GEMM;
using core::MetalH3Selection;

// Thrown only to leave a scope, to see that the scope restores what it changed.
struct SelectionProbe {};
// A type of its own, so that the catch around the scope takes just this throw and lets a
// SmokeError from require pass through.
struct ScopeProbe {};

void require(bool holds, const std::string& what) {
  if (!holds) throw SmokeError("Metal H3 check: " + what);
}

// Counts elements that compare unequal. A NaN differs from everything, itself included, so a NaN
// in either tensor counts as a difference.
int64_t differing(const at::Tensor& a, const at::Tensor& b) { return a.ne(b).sum().item<int64_t>(); }

// An unset variable gives a null pointer and reads as no match; the text must match in full, so
// "10" is not "1".
bool envIs(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

// Looked up afresh at every counted check.
bool counting() { return envIs("VELMORA_STEPPROFILE", "1") || envIs("VELMORA_METAL_H3_COUNTS", "1"); }

// Sums over all keys, so the total says how many dispatches there were but not under which key.
int64_t dispatches() {
  int64_t n = 0;
  for (const auto& [key, count] : Int8GEMM::metalH3Counts()) n += count;
  return n;
}

// Checks nothing unless one of the two counting variables is "1". The total runs on from the last
// reset, so callers reset the counts just before the step they measure.
void requireOneDispatch(const std::string& when) {
  if (counting()) require(dispatches() == 1, when + " made " + std::to_string(dispatches()) + " dispatches, not 1");
}

// A [rows, cols] tensor whose row-major element i is f(i), filled in parallel.
template <typename T, typename F>
at::Tensor formula(int64_t rows, int64_t cols, at::ScalarType type, F f) {
  // The memory starts uninitialised and is filled in chunks by several threads, so f must depend
  // on i alone. The type argument has to be the scalar type of T, or data_ptr refuses it.
  at::Tensor t = at::empty({rows, cols}, type);
  T* p = t.data_ptr<T>();
  at::parallel_for(0, rows * cols, 1 << 16, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) p[i] = f(i);
  });
  return t;
}

// The number of outputs takes part in the choice: 21504 belongs to qkv and 28672 to fc1, and qkv
// must turn the other size away.
void selectionTable() {
  require(core::accepts(MetalH3Selection::qkv, 21504), "qkv does not take 21504 outputs");
  require(!core::accepts(MetalH3Selection::qkv, 28672), "qkv takes 28672 outputs");
  require(core::accepts(MetalH3Selection::fc1, 28672), "fc1 does not take 28672 outputs");
}

void selectionScope() {
  const MetalH3Selection before = Int8GEMM::metalH3Selection();
  try {
    Int8GEMM::withMetalH3(MetalH3Selection::qkv, true, [] {
      require(Int8GEMM::metalH3Selection() == MetalH3Selection::qkv, "a qkv scope does not select qkv");
      // The nested scope passes false, yet must still report fc1: the selection is tracked apart
      // from the on/off switch.
      Int8GEMM::withMetalH3(MetalH3Selection::fc1, false, [] {
        require(Int8GEMM::metalH3Selection() == MetalH3Selection::fc1, "a nested fc1 scope does not select fc1");
      });
      require(Int8GEMM::metalH3Selection() == MetalH3Selection::qkv, "the nested scope did not restore qkv");
      throw SelectionProbe{};
    });
    // Reached only if the probe was swallowed inside the scope. The SmokeError thrown here is not
    // a SelectionProbe, so the catch below lets it through.
    require(false, "the selection probe did not leave its scope");
  } catch (const SelectionProbe&) {
  }
  require(Int8GEMM::metalH3Selection() == before, "a scope left by a throw did not restore the selection");
}

// Rebuilds both kernels from tensor operations and compares at one inner width. K must be a
// multiple of 256, the rotation group; the widths used are 1, 21 and 56 groups.
void quantizerAndGemm(int64_t k) {
  constexpr int64_t m = 17, n = 67;
  const at::Tensor x = formula<float>(m, k, at::kFloat, [](int64_t i) {
                         return static_cast<float>((17 * i) % 97 - 48) / 17.0f;
                       }).to(at::kBFloat16);
  const at::Tensor h = core::ConvRot::hadamardTensor(256);
  const at::Tensor xr = core::ConvRot::rotate(x.to(at::kFloat), h, 256).to(at::kBFloat16);
  // One scale per row, its largest magnitude over 127. The 1e-30 floor keeps an all-zero row from
  // dividing by zero.
  const at::Tensor s = at::maximum(xr.abs().amax(1).to(at::kFloat) / 127, at::full({}, 1e-30f));
  // The division uses the scale rounded to bfloat16, while the scale compared below stays float32.
  // That rounding can push a quotient past 127, hence the clamp.
  const at::Tensor codes =
      (xr / s.to(at::kBFloat16).reshape({m, 1})).round().clamp(-128, 127).to(at::kChar);
  const auto [q, xs] = Int8GEMM::quantizeRows(x, 256);
  const std::string at = " at K=" + std::to_string(k);
  require(differing(q, codes) == 0, "quantised codes differ from the reference" + at);
  require((xs - s).abs().max().item<float>() < 1e-6f, "row scales differ from the reference" + at);
  const at::Tensor w = formula<int8_t>(n, k, at::kChar, [](int64_t i) { return static_cast<int8_t>((13 * i) % 255 - 127); });
  const at::Tensor ws = (at::arange(n, at::kFloat) + 1) / 10000;
  // The two scales are multiplied together first and the sum is scaled once by their product.
  // Changing that order can change the last bit, and the comparison below allows no difference.
  const at::Tensor ref =
      (at::matmul(q.to(at::kFloat), w.to(at::kFloat).t()) * (xs.reshape({m, 1}) * ws)).to(at::kBFloat16);
  const at::Tensor y = Int8GEMM::scaledMatmul(q, w, xs, ws, std::nullopt, at::kBFloat16);
  require(differing(y, ref) == 0, "the scaled GEMM differs from the reference" + at);
  std::cout << "Metal H3 quantization + BF16 GEMM PASS M=" << m << " N=" << n << " K=" << k << std::endl;
}

// Takes one layer through the routes it can go: dispatched, left out by the selection, switched
// off, and dispatched again after a throw. All routes must agree bit for bit, so a route change
// shows only in the counts.
void eligibleLayer() {
  const EligibleInputs in = eligibleInputs();
  const at::Tensor &x = in.x, &w = in.weight, &scale = in.scale, &bias = in.bias;
  const core::Int8Linear l1("qkv", w, scale, bias, 256, core::Int8Storage::int8, at::kBFloat16, true);
  const auto [q, xs] = Int8GEMM::quantizeRows(x, 256);
  const at::Tensor ref = Int8GEMM::scaledMatmul(q, w, xs, scale, bias, at::kBFloat16);

  Int8GEMM::resetMetalH3Counts();
  require(differing(l1(x), ref) == 0, "the eligible layer differs from the quantise-and-GEMM reference");
  requireOneDispatch("the eligible layer");
  const core::Int8Linear l0("qkv", w, scale, bias, 256, core::Int8Storage::int8, at::kBFloat16, false);
  const at::Tensor g = l0(x);

  Int8GEMM::resetMetalH3Counts();
  // The scope is on but selects fc1, which this 21504-output layer doesn't match, so the layer has
  // to fall back and leave the counts empty.
  const at::Tensor r2 = Int8GEMM::withMetalH3(MetalH3Selection::fc1, true, [&] { return l1(x); });
  require(Int8GEMM::metalH3Counts().empty(), "a layer the fc1 selection leaves out was dispatched");
  Int8GEMM::resetMetalH3Counts();
  Int8GEMM::withMetalH3(MetalH3Selection::qkv, true, [&] { return l1(x); });
  requireOneDispatch("the layer in a qkv scope");
  // No selection and false turn dispatch off; the result is the common yardstick for the left-out
  // layer and for the plain layer.
  const at::Tensor r3 = Int8GEMM::withMetalH3(std::nullopt, false, [&] { return l1(x); });
  require((r2.to(at::kFloat) - r3.to(at::kFloat)).abs().max().item<float>() == 0,
          "the layer left out by its selection differs from the layer with dispatch off");
  require(differing(r3, g) == 0, "the layer with dispatch off differs from the plain layer");
  try {
    // The throw leaves a scope that had dispatch off. If the switch were not restored, the call
    // after the reset would make no dispatch.
    Int8GEMM::withMetalH3(std::nullopt, false, [] { throw ScopeProbe{}; });
    require(false, "the scope probe did not leave its scope");
  } catch (const ScopeProbe&) {
  }
  Int8GEMM::resetMetalH3Counts();
  (void)l1(x);
  requireOneDispatch("the layer after a scope left by a throw");
  std::cout << "Metal H3 eligible Int8Linear + bias + static tile + scoped dispatch PASS" << std::endl;
}

// A rounding case worked out by hand. The sum is 56 * (127 * -127) + 127 * -77 + 1 * -47 = -903224
// - 9779 - 47 = -913050.
void scaleRounding() {
  at::Tensor x = at::zeros({1, 256}, at::kChar), w = at::zeros({1, 256}, at::kChar);
  x.narrow(1, 0, 57).fill_(127);
  x[0][57] = 1;
  w.narrow(1, 0, 56).fill_(-127);
  w[0][56] = -77;
  w[0][57] = -47;
  // With these scales the result is about -546, halfway between the bfloat16 neighbours -544 and
  // -548, which lie 4 apart there. A tiny change in how the scales are multiplied therefore flips
  // the answer. They are given as bit patterns so that no decimal conversion can shift them.
  const at::Tensor xs = at::full({1}, std::bit_cast<float>(0x3BEE0EBEu));
  const at::Tensor ws = at::full({1}, std::bit_cast<float>(0x3DA8937Au));
  const float y = Int8GEMM::scaledMatmul(x, w, xs, ws, std::nullopt, at::kBFloat16).item<float>();
  require(y == -548, "the scaled GEMM of -913050 gives " + std::to_string(y) + ", not -548");
  std::cout << "Metal H3 scale rounding PASS; generic availability=" << (Int8GEMM::available ? "true" : "false")
            << std::endl;
}

}  // namespace

// The formulas make the inputs the same on every call. x runs from -30/13 to 30/13 and the weight
// from -127 to 125; the weight alone takes about 116 MB.
EligibleInputs eligibleInputs() {
  constexpr int64_t rows = 512, in = 5376, out = 21504;
  return {formula<float>(rows, in, at::kFloat, [](int64_t i) { return static_cast<float>((7 * i) % 61 - 30) / 13.0f; })
              .to(at::kBFloat16),
          formula<int8_t>(out, in, at::kChar, [](int64_t j) { return static_cast<int8_t>((3 * j) % 255 - 127); }),
          at::full({out}, 0.0031f), at::full({out}, 0.37, at::kBFloat16)};
}

void run() {
  // Comes first, so nothing is printed when the fast path is off.
  if (!Int8GEMM::metalH3Enabled()) throw SmokeError("requires AVX-512 VNNI or AVX2 and VELMORA_METAL_H3_INT8=1");
  H3SharedTextCheck::run([](const std::string& line) { std::cout << line << std::endl; });
  H3DiagnosticsCheck::run();
  h3::H3BlockTrace::validateSmallCapture();
  h3::H3PrecisionCheck::validateMetrics();
  selectionTable();
  selectionScope();
  for (int64_t k : {256, 5376, 14336}) quantizerAndGemm(k);
  eligibleLayer();
  scaleRounding();
}

}  // namespace H3MetalCheck
}  // namespace velmora

namespace velmora {

const CommandHelp& h3MetalCheckHelp() {
  static const CommandHelp help{
      "usage: velmora h3-metal-check\n"
      "The int8 attention and matmul kernels against their portable forms; takes no options.",
      {}};
  return help;
}
}  // namespace velmora
