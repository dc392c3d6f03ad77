#pragma once
// The CPU classes the kernels are written for, from the widest down. Every kernel asks for its
// class through avx512:: and avx2:: (Avx512.hpp, Avx2.hpp), which ask here: one switch,
// VELMORA_CPU_CLASS or a CpuClassCeiling in a test, lowers every kernel to the paths of a lower
// class, so that each path below the machine's own runs on it.

#include <optional>
#include <string_view>
#include <vector>

namespace core {

enum class CpuClass { portable = 0, avx2 = 1, avx512 = 2, avx512Bf16 = 3 };

// What this CPU and its operating system offer: an extension counts only where the OS saves its
// registers (XCR0), so a CPU that reports AVX-512 under an OS that does not enable it is AVX2.
// The emulated test build (emulatedAvx512()) reports AVX-512 BF16 wherever the CPU has AVX2.
CpuClass detectedCpuClass();

// What the CPU itself offers, which ATen's own kernels see: detectedCpuClass() but in the
// emulated build.
CpuClass hardwareCpuClass();

// Whether the CPU has AVX-512's int8 dot products (VNNI); the emulated build has them with AVX2.
bool detectedVnni();

// Whether this is the emulated test build, whose AVX-512 kernels run as AVX2 code: its results
// count, its times are no speeds.
bool emulatedAvx512();

// Whether ATen (oneDNN) runs bfloat16 products and convolutions natively at the current class:
// the class reaches AVX-512 BF16 and the CPU itself has it, for ATen asks the CPU, never the
// class; elsewhere they take the float32 detour.
bool atenBfloat16Native();

// The class the kernels take: the detected one, lowered by VELMORA_CPU_CLASS or a ceiling.
CpuClass cpuClass();

// "portable", "avx2", "avx512", "avx512bf16".
const char* cpuClassName(CpuClass c);
std::optional<CpuClass> parseCpuClass(std::string_view name);

// The classes the kernels can take on this machine, the machine's own first: a test runs each.
std::vector<CpuClass> cpuClassesHere();

inline bool cpuClassAtLeast(CpuClass c) { return static_cast<int>(cpuClass()) >= static_cast<int>(c); }

// Lowers the class for the scope's life (never raises it past what the CPU has), restoring the
// previous ceiling at its end. For tests and benchmarks; not thread-safe against kernels running.
class CpuClassCeiling {
 public:
  explicit CpuClassCeiling(CpuClass ceiling);
  ~CpuClassCeiling();
  CpuClassCeiling(const CpuClassCeiling&) = delete;
  CpuClassCeiling& operator=(const CpuClassCeiling&) = delete;

 private:
  int previous_;
};

}  // namespace core
