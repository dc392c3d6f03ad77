#pragma once
// The process-wide cancel flag. Model loops poll `isCancelled` between layers and steps and
// return early; renders call `check`, which turns a set flag into `Cancellation::Cancelled`.
#include <exception>

namespace core {

class Cancellation {
 public:
  // Not a failure: the worker reports it as a cancelled job.
  struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
  };

  Cancellation() = delete;
  static void cancel();
  static void reset();
  static bool isCancelled();
  // Throws Cancelled when the flag is set.
  static void check();
};

}  // namespace core
