#pragma once
// The fast int8 path of the two big H3 layer shapes: its process-wide gate, the layer selection,
// the scoped switch, call counters, and the facade `Int8GEMM` that the rest of the system calls.

#include <ATen/ATen.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VelmoraCore/Compute/Int8Kernels.hpp"

namespace core {

enum class MetalH3Selection { all, qkv, fc1 };

std::optional<MetalH3Selection> parseMetalH3Selection(std::string_view name);
std::string_view metalH3SelectionName(MetalH3Selection selection);
// Whether the selection covers a layer with this many outputs.
bool accepts(MetalH3Selection selection, int64_t outFeatures);

class Int8MetalH3 {
 public:
  class Counts {
   public:
    void add(const std::string& key);
    void reset();
    std::map<std::string, int64_t> snapshot() const;

   private:
    mutable std::mutex lock_;
    std::map<std::string, int64_t> calls_;
  };

  // VELMORA_METAL_H3_INT8 equals "1" and the CPU has AVX-512 VNNI and BW, or AVX2 and FMA (whose
  // int8 GEMM gives the same bits); read once.
  static bool enabled();
  // VELMORA_METAL_H3_SELECTION ("all" when unset), unless a withMetalH3 scope overrides it.
  // An unknown value throws std::invalid_argument.
  static MetalH3Selection selection();
  static bool dispatchEnabled();
  // VELMORA_STEPPROFILE or VELMORA_METAL_H3_COUNTS equal to "1"; read once.
  static bool profiling();
  static Counts& counts();
  // "M=<m> N=<n> K=<k>"
  static std::string shapeKey(int64_t m, int64_t n, int64_t k);

  // The row quantiser: x bfloat16 [rows, K], group 4/16/64/256 -> (int8 codes, float32 scales).
  static std::pair<at::Tensor, at::Tensor> quantize(const at::Tensor& x, int64_t group);
  // The scaled int8 GEMM on the fastest kernel here; counted when profiling is on.
  static at::Tensor scaled(const at::Tensor& xq, const at::Tensor& w, const at::Tensor& xs,
                           const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                           at::ScalarType outDtype);
  // The same with the weight already in the kernel's layout (what a layer holds).
  static at::Tensor scaled(const at::Tensor& xq, const int8::PackedWeight& w, const at::Tensor& xs,
                           const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                           at::ScalarType outDtype);

 private:
  friend struct Int8GEMM;
  static std::atomic<bool> dispatch_;
  static std::atomic<int> selectionOverride_;  // -1: none
};

struct Int8GEMM {
  static constexpr bool available = false;
  static constexpr int gemvMaxRows = 16;

  static bool metalH3Enabled() { return Int8MetalH3::enabled(); }
  static MetalH3Selection metalH3Selection() { return Int8MetalH3::selection(); }
  static void resetMetalH3Counts() { Int8MetalH3::counts().reset(); }
  static std::map<std::string, int64_t> metalH3Counts() { return Int8MetalH3::counts().snapshot(); }

  // Runs body with the dispatch switch set to `on` and, when given, the selection replaced;
  // both are restored however the body ends.
  template <typename Body>
  static auto withMetalH3(std::optional<MetalH3Selection> selection, bool on, Body&& body)
      -> decltype(body()) {
    Scope scope(selection, on);
    return body();
  }

  // Behind the gate these run the fast kernels; otherwise the portable ones, same results.
  static std::pair<at::Tensor, at::Tensor> quantizeRows(const at::Tensor& x,
                                                        std::optional<int64_t> group);
  static at::Tensor scaledMatmul(const at::Tensor& xq, const at::Tensor& w, const at::Tensor& xs,
                                 const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                                 at::ScalarType outDtype);
  [[noreturn]] static void matmul();
  [[noreturn]] static void quantizeSwiGLU();

 private:
  class Scope {
   public:
    Scope(std::optional<MetalH3Selection> selection, bool on);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    bool savedDispatch_;
    int savedSelection_;
  };
};

}  // namespace core
