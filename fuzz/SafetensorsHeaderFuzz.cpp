// A safetensors file from any bytes: its header is read or refused with SafeTensorsError, and a
// header that is read only names tensors inside the data section.
#include <cstdint>
#include <cstdlib>

#include "VelmoraCore/SafeTensorsHeader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto header = core::readSafeTensorsHeader("fuzz.safetensors", data, size);
    if (header.dataStart > size) std::abort();
    for (const auto& tensor : header.tensors) {
      if (tensor.begin > tensor.end || tensor.end > size - header.dataStart) std::abort();
    }
  } catch (const core::SafeTensorsError&) {
  }
  return 0;
}
