/*
 * Decides whether scaled int8 matrix products run on the fast CPU kernels or the portable ones,
 * and keeps the process-wide switches behind that choice. Callers enter through Int8GEMM, which
 * asks Int8MetalH3::enabled() on each quantise or multiply and then ends in the int8 kernels
 * either way. The gate and the environment's selection are cached on first use, while the dispatch
 * switch and selection override are atomics that a Scope changes and puts back. The products here
 * test only the gate, so honouring the dispatch switch and the selection is left to whoever calls
 * them.
 */
#include "VelmoraCore/Int8MetalH3.hpp"

#include "VelmoraCore/Compute/Int8Kernels.hpp"

#include <cstdlib>
#include <stdexcept>

namespace core {
namespace {

// An unset variable matches nothing, and the comparison is exact: with value "1", a setting of
// "true" does not count.
bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == value;
}

MetalH3Selection selectionFromEnvironment() {
  const char* v = std::getenv("VELMORA_METAL_H3_SELECTION");
  if (!v) return MetalH3Selection::all;
  if (auto s = parseMetalH3Selection(v)) return *s;
  throw std::invalid_argument(std::string("VELMORA_METAL_H3_SELECTION: unknown value \"") + v +
                              "\" (all, qkv or fc1)");
}

}  // namespace

std::optional<MetalH3Selection> parseMetalH3Selection(std::string_view name) {
  if (name == "all") return MetalH3Selection::all;
  if (name == "qkv") return MetalH3Selection::qkv;
  if (name == "fc1") return MetalH3Selection::fc1;
  return std::nullopt;
}

std::string_view metalH3SelectionName(MetalH3Selection selection) {
  switch (selection) {
    case MetalH3Selection::all: return "all";
    case MetalH3Selection::qkv: return "qkv";
    case MetalH3Selection::fc1: return "fc1";
  }
  return "all";
}

// Layers are told apart by output count alone: 28672 outputs pass under all and fc1 but not under
// qkv.
bool accepts(MetalH3Selection selection, int64_t outFeatures) {
  switch (selection) {
    case MetalH3Selection::all: return true;
    case MetalH3Selection::qkv: return outFeatures == 21504;
    case MetalH3Selection::fc1: return outFeatures == 28672;
  }
  return false;
}

std::atomic<bool> Int8MetalH3::dispatch_{true};
// Held as int rather than the enum so that -1 can mean no override; enum values start at 0.
std::atomic<int> Int8MetalH3::selectionOverride_{-1};

void Int8MetalH3::Counts::add(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  ++calls_[key];
}

void Int8MetalH3::Counts::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep counting.
std::map<std::string, int64_t> Int8MetalH3::Counts::snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

bool Int8MetalH3::enabled() {
  // The static is initialised once, so changing the variable after the first call has no effect.
  static const bool on = envIs("VELMORA_METAL_H3_INT8", "1") && int8::fastestPath() != int8::Path::portable;
  return on;
}

MetalH3Selection Int8MetalH3::selection() {
  const int o = selectionOverride_.load();
  if (o >= 0) return static_cast<MetalH3Selection>(o);
  // Reached only without an override, so a bad variable goes unnoticed while one is in force. If
  // the initialiser throws, the static stays unset and the next call parses again.
  static const MetalH3Selection fromEnvironment = selectionFromEnvironment();
  return fromEnvironment;
}

bool Int8MetalH3::dispatchEnabled() { return dispatch_.load(); }

bool Int8MetalH3::profiling() {
  static const bool on =
      envIs("VELMORA_STEPPROFILE", "1") || envIs("VELMORA_METAL_H3_COUNTS", "1");
  return on;
}

Int8MetalH3::Counts& Int8MetalH3::counts() {
  static Counts counts;
  return counts;
}

std::string Int8MetalH3::shapeKey(int64_t m, int64_t n, int64_t k) {
  return "M=" + std::to_string(m) + " N=" + std::to_string(n) + " K=" + std::to_string(k);
}

std::pair<at::Tensor, at::Tensor> Int8MetalH3::quantize(const at::Tensor& x, int64_t group) {
  if (!enabled()) throw std::invalid_argument("int8 quantize: the fast int8 kernels are off");
  return int8::quantizeRows(x, group);
}

at::Tensor Int8MetalH3::scaled(const at::Tensor& xq, const at::Tensor& w, const at::Tensor& xs,
                               const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                               at::ScalarType outDtype) {
  if (!enabled()) throw std::invalid_argument("int8 scaled matmul: the fast int8 kernels are off");
  // The axis checks protect the size() calls below; other shapes go uncounted to the kernel.
  // Counting comes before the product, so a call that throws there is still counted.
  if (profiling() && xq.dim() == 2 && w.dim() == 2) {
    counts().add(shapeKey(xq.size(0), w.size(0), xq.size(1)));
  }
  return int8::scaledGemm(xq, w, xs, ws, bias, outDtype, int8::fastestPath());
}

at::Tensor Int8MetalH3::scaled(const at::Tensor& xq, const int8::PackedWeight& w,
                               const at::Tensor& xs, const at::Tensor& ws,
                               const std::optional<at::Tensor>& bias, at::ScalarType outDtype) {
  if (!enabled()) throw std::invalid_argument("int8 scaled matmul: the fast int8 kernels are off");
  if (profiling() && xq.dim() == 2) counts().add(shapeKey(xq.size(0), w.rows(), xq.size(1)));
  return int8::scaledGemm(xq, w, xs, ws, bias, outDtype);
}

std::pair<at::Tensor, at::Tensor> Int8GEMM::quantizeRows(const at::Tensor& x,
                                                         std::optional<int64_t> group) {
  if (x.dim() != 2) {
    throw std::invalid_argument("int8 quantize: x must have two axes, got " +
                                std::to_string(x.dim()));
  }
  // A missing group is passed on as 0 on both paths.
  const int64_t g = group.value_or(0);
  return Int8MetalH3::enabled() ? Int8MetalH3::quantize(x, g) : int8::quantizeRows(x, g);
}

at::Tensor Int8GEMM::scaledMatmul(const at::Tensor& xq, const at::Tensor& w, const at::Tensor& xs,
                                  const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                                  at::ScalarType outDtype) {
  if (Int8MetalH3::enabled()) return Int8MetalH3::scaled(xq, w, xs, ws, bias, outDtype);
  return int8::scaledGemm(xq, w, xs, ws, bias, outDtype, int8::Path::portable);
}

void Int8GEMM::matmul() {
  throw std::runtime_error("Metal H3 backend supports scaledMatmul only");
}

void Int8GEMM::quantizeSwiGLU() { throw std::runtime_error("Int8GEMM needs velmora's CUDA kernels"); }

// The old values are saved before either store. Without a selection, an enclosing scope's override
// stays in force. The switches are shared by all threads, so scopes must nest, not overlap.
Int8GEMM::Scope::Scope(std::optional<MetalH3Selection> selection, bool on)
    : savedDispatch_(Int8MetalH3::dispatch_.load()),
      savedSelection_(Int8MetalH3::selectionOverride_.load()) {
  Int8MetalH3::dispatch_.store(on);
  if (selection) Int8MetalH3::selectionOverride_.store(static_cast<int>(*selection));
}

// Also runs when the body throws, and restores the saved override, which may be an outer scope's
// rather than -1.
Int8GEMM::Scope::~Scope() {
  Int8MetalH3::dispatch_.store(savedDispatch_);
  Int8MetalH3::selectionOverride_.store(savedSelection_);
}

}  // namespace core
