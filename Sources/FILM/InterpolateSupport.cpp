/*
 * Sizes raw frames and prints log lines for the set-up and the frame loop, with the printer held
 * in one process-wide slot.
 */
#include "FILM/InterpolateSupport.hpp"

#include <cstdio>

#include "FILM/FILMError.hpp"

namespace film::Interpolate {

int64_t frameBytes(const Options& options) {
  int64_t bytes = 0;
  // The tests run left to right, so the second product builds on a pixel count known to fit.
  if (options.width <= 0 || options.height <= 0 || __builtin_mul_overflow(options.width, options.height, &bytes) ||
      __builtin_mul_overflow(bytes, options.rawFormat == "f32" ? 12 : 3, &bytes)) {
    throw FILMError("a frame of " + std::to_string(options.width) + "x" + std::to_string(options.height) +
                    " pixels is too large");
  }
  return bytes;
}

namespace {

// A function-local static is built on first use, so it is ready whenever the first line is
// printed.
std::function<void(std::string_view)>& printer() {
  static std::function<void(std::string_view)> print;
  return print;
}

}  // namespace

void say(const std::string& line) {
  if (printer()) {
    printer()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void printLinesWith(std::function<void(std::string_view)> print) { printer() = std::move(print); }

}  // namespace film::Interpolate
