/*
 * Runs one model call several times with the fast int8 kernels switched on or off and prints how
 * the results and timings compare. forward() is the way in: with the check off it hands over to
 * H3ForwardRepeat, otherwise requireMode() must pass before compare() runs. compare() proves from
 * the dispatch counters that each run used the kernels it was meant to, and metrics() turns two
 * tensors into one JSON record. A process-wide call counter numbers the steps and sets the order
 * of the runs.
 */
#include "H3/H3PrecisionCheck.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <optional>

#include "H3/H3Profile.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Int8MetalH3.hpp"
#include "VelmoraCore/Memory.hpp"

namespace h3 {
namespace {

int64_t& callCounter() {
  static int64_t n = 0;
  return n;
}

// The value is replaced here rather than left to the JSON writer, so that code holding the record,
// such as validateMetrics(), can test for null.
nlohmann::json finiteOrNull(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// Sums the counters over all kernels. compare() does not clear them itself; H3Profile::start()
// does so when profiling is on, and a count left from a native run would make the next reference
// run fail its check.
int64_t dispatchTotal() {
  int64_t n = 0;
  for (const auto& [key, count] : core::Int8GEMM::metalH3Counts()) n += count;
  return n;
}

nlohmann::json pairMetrics(const nlohmann::json& head, const H3PrecisionCheck::Pair& c, const H3PrecisionCheck::Pair& b) {
  nlohmann::json record = head;
  record["video"] = H3PrecisionCheck::metrics(c.first, b.first);
  record["audio"] = H3PrecisionCheck::metrics(c.second, b.second);
  return record;
}

void expect(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("H3 precision metrics self-test: ") + what);
}

}  // namespace

bool H3PrecisionCheck::enabled() {
  static const bool on = [] {
    const char* v = std::getenv("VELMORA_METAL_H3_CHECK");
    return v && std::string(v) == "1";
  }();
  return on;
}

int64_t H3PrecisionCheck::calls() { return callCounter(); }

H3PrecisionCheck::Pair H3PrecisionCheck::forward(float sigma, float cache, const std::string& phase,
                                                 bool hasRoutingBudget, const std::vector<at::Tensor>& inputs,
                                                 const Body& body) {
  if (!enabled()) return H3ForwardRepeat::forward(sigma, cache, hasRoutingBudget, inputs, body);
  requireMode(cache, hasRoutingBudget);
  return compare(sigma, phase, inputs, body);
}

void H3PrecisionCheck::requireMode(float cache, bool hasRoutingBudget) {
  const auto fail = [](const std::string& why) { throw H3DeveloperModeError("VELMORA_METAL_H3_CHECK: " + why); };
  if (!core::Int8GEMM::metalH3Enabled())
    fail("the fast int8 kernels are unavailable (VELMORA_METAL_H3_INT8=1 and a CPU with AVX-512 VNNI or AVX2 are needed)");
  if (hasRoutingBudget) fail("a time route with a forward budget is set");
  if (cache != 0) fail("the first-block cache must be 0");
  if (!H3Profile::enabled()) fail("VELMORA_STEPPROFILE must be 1");
  // The variable's mere presence is enough to fail here, even with an empty value.
  if (std::getenv("VELMORA_CAPTURE_QKV")) fail("VELMORA_CAPTURE_QKV must be unset");
}

H3PrecisionCheck::Pair H3PrecisionCheck::compare(float sigma, const std::string& phase,
                                                 const std::vector<at::Tensor>& inputs, const Body& body) {
  // Evaluated before the clock starts, so that the first run is not charged for preparing the
  // inputs.
  core::eval(inputs);
  // Within 0.001 of sigma 0.5 four runs are made, so each mode also gets a repeat. Elsewhere there
  // are two, and the parity of the counter swaps their order: call 0 starts with the reference,
  // call 1 with the native run. The counter must be read before the next line raises it.
  const std::vector<bool> pattern = std::fabs(sigma - 0.5f) < 0.001f ? std::vector<bool>{false, true, true, false}
                                    : callCounter() % 2               ? std::vector<bool>{true, false}
                                                                      : std::vector<bool>{false, true};
  const int64_t step = callCounter()++;
  const nlohmann::json head{{"step", step}, {"phase", phase}, {"sigma", static_cast<double>(sigma)}};
  const std::string selection(core::metalH3SelectionName(core::Int8GEMM::metalH3Selection()));
  std::map<bool, Pair> latest;
  for (size_t r = 0; r < pattern.size(); ++r) {
    const bool native = pattern[r];
    const auto start = std::chrono::steady_clock::now();
    Pair out = core::Int8GEMM::withMetalH3(std::nullopt, native, [&] {
      Pair p = body();
      // Evaluating inside the lambda keeps the work both under the kernel setting and within the
      // timed span.
      core::eval({p.first, p.second});
      return p;
    });
    const auto end = std::chrono::steady_clock::now();
    const int64_t nativeCalls = dispatchTotal();
    // A native run that fell back entirely, or a reference run that used a fast kernel, would make
    // the comparison meaningless, so either ends the call with an error.
    if (native && nativeCalls < 1)
      throw H3DeveloperModeError("VELMORA_METAL_H3_CHECK: a native run dispatched no fast int8 kernel");
    if (!native && nativeCalls != 0)
      throw H3DeveloperModeError("VELMORA_METAL_H3_CHECK: a reference run dispatched " + std::to_string(nativeCalls) +
                                 " fast int8 kernels");
    nlohmann::json timing = head;
    timing["repeat"] = r;
    timing["native"] = native;
    timing["selection"] = selection;
    timing["seconds"] =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9;
    timing["process_peak_bytes"] = core::memory::peakMemory();
    timing["native_calls"] = nativeCalls;
    timing["first_use"] = step == 0;
    // True only for the second run of a mode, in the four-run pattern. The comparison has to come
    // before latest is overwritten and out is moved from; it shows how much a mode differs from
    // itself.
    if (auto it = latest.find(native); it != latest.end()) {
      nlohmann::json repeat = pairMetrics(head, out, it->second);
      repeat["native"] = native;
      std::cout << "precision repeat " << repeat.dump() << std::endl;
    }
    latest[native] = std::move(out);
    std::cout << "precision timing " << timing.dump() << std::endl;
  }
  std::cout << "precision quality " << pairMetrics(head, latest.at(true), latest.at(false)).dump() << std::endl;
  // Both patterns contain both modes, so at() finds its entry. The caller gets the last reference
  // result, and the native one is only measured.
  return latest.at(false);
}

// For c = [1, 2, 4] and b = [1, 2, 3] the squared difference is 1 and the baseline's square sum
// 14, so relative_l2 is sqrt(1 / 14) = 0.267, and cosine is 17 / sqrt(21 * 14) = 0.991. The 1e-30
// floors avoid dividing by zero for an all-zero tensor. max() has no result for an empty tensor,
// so 0 stands in.
nlohmann::json H3PrecisionCheck::metrics(const at::Tensor& candidate, const at::Tensor& baseline) {
  const at::Tensor c = candidate.to(at::kFloat), b = baseline.to(at::kFloat);
  const at::Tensor d = c - b;
  const at::Tensor sums = at::stack({(c * c).sum(), (b * b).sum(), (c * b).sum(), (d * d).sum(),
                                     d.numel() ? d.abs().max() : at::zeros({}, at::kFloat),
                                     at::logical_not(at::isfinite(c)).sum().to(at::kFloat),
                                     at::logical_not(at::isfinite(b)).sum().to(at::kFloat)})
                            .to(at::kDouble);
  core::eval(sums);
  const double* s = sums.data_ptr<double>();
  const double cc = s[0], bb = s[1], cb = s[2], dd = s[3];
  const double norm = std::sqrt(cc * bb);
  return nlohmann::json{{"relative_l2", finiteOrNull(std::sqrt(dd / (bb > 1e-30 ? bb : 1e-30)))},
                        {"cosine", finiteOrNull(cb / (norm > 1e-30 ? norm : 1e-30))},
                        {"max_abs", finiteOrNull(s[4])},
                        {"nonfinite_candidate", static_cast<int64_t>(s[5])},
                        {"nonfinite_baseline", static_cast<int64_t>(s[6])}};
}

void H3PrecisionCheck::validateMetrics() {
  const at::Tensor x = at::tensor({1.0f, 2.0f, 3.0f});
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const nlohmann::json same = metrics(x, x);
  expect(same["relative_l2"].is_number() && same["relative_l2"].get<double>() == 0, "relative_l2 of x with x is not 0");
  // NaN and infinity each count once, and the NaN carries through the sums into relative_l2.
  const nlohmann::json bad = metrics(at::tensor({nan, inf, 1.0f}), x);
  expect(bad["nonfinite_candidate"] == 2, "nonfinite_candidate is not 2");
  expect(bad["relative_l2"].is_null(), "relative_l2 of a non-finite candidate is not null");
  (void)bad.dump();
  const nlohmann::json badBase = metrics(x, at::tensor({nan, 1.0f, 2.0f}));
  expect(badBase["nonfinite_baseline"] == 1, "nonfinite_baseline is not 1");
  (void)badBase.dump();
  std::cout << "H3 precision finite/nonfinite metrics PASS" << std::endl;
}

}  // namespace h3
