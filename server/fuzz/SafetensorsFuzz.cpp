// Safetensors files from any bytes: inspection answers or leaves the file out, never fails.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ServerCore/H3Checkpoints.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    static std::string file = "/tmp/velmora-safetensors-fuzz-" + std::to_string(getpid());
    // The handler captures nothing, as atexit needs, so the name is static; registering after its
    // construction runs the unlink before its destruction.
    std::atexit([] { ::unlink(file.c_str()); });
    return file;
  }();
  {
    // This scope closes the stream, flushing the bytes before inspect opens the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto checkpoint = server::H3Checkpoints::inspect(path, "fuzz", static_cast<int64_t>(size));
  // A reported problem must come with an empty format.
  if (checkpoint && checkpoint->problem && !checkpoint->format.empty()) std::abort();
  return 0;
}
