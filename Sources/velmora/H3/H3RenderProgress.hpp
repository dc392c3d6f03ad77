#pragma once
// The value every render hands to its progress callback; the worker turns each one into an
// event line.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace velmora::H3Render {

struct Progress {
  // A named stage begins; `steps` is how many step reports it will make (0 for none).
  struct Stage {
    std::string name;
    int64_t steps = 0;
  };
  // One step of a sampling phase finished.
  struct Step {
    std::string phase;
    int64_t step = 0;  // 1-based
    int64_t steps = 0;
    double seconds = 0;
  };
  // A preview image of that step, of that size, was written.
  struct Preview {
    int64_t step = 0;
    int64_t steps = 0;
    int64_t width = 0;
    int64_t height = 0;
  };

  std::variant<Stage, Step, Preview> value;

  static Progress stage(std::string name, int64_t steps) { return {Stage{std::move(name), steps}}; }
  static Progress step(std::string phase, int64_t step, int64_t steps, double seconds) {
    return {Step{std::move(phase), step, steps, seconds}};
  }
  static Progress preview(int64_t step, int64_t steps, int64_t width, int64_t height) {
    return {Preview{step, steps, width, height}};
  }
};

using ProgressCallback = std::function<void(const Progress&)>;

}  // namespace velmora::H3Render
