#pragma once
// The value every render hands to its progress callback; the worker turns each one into an
// event line.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace velmora::H3Render {

struct Progress {
  // A named stage begins; `steps` is the count its step reports go up to (0 for none, or not
  // known before its first step).
  struct Stage {
    std::string name;
    int64_t steps = 0;
  };
  // One step of a sampling phase finished; or, with a `unit`, `step` of the `steps` units of a
  // stage's other work (tiles, frames, chunks, blocks) are done, `seconds` after the last report.
  struct Step {
    std::string phase;
    int64_t step = 0;  // 1-based
    int64_t steps = 0;
    double seconds = 0;
    std::string unit;  // empty for a sampling step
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
    return {Step{std::move(phase), step, steps, seconds, {}}};
  }
  static Progress units(std::string phase, int64_t done, int64_t total, std::string unit, double seconds) {
    return {Step{std::move(phase), done, total, seconds, std::move(unit)}};
  }
  static Progress preview(int64_t step, int64_t steps, int64_t width, int64_t height) {
    return {Preview{step, steps, width, height}};
  }
};

using ProgressCallback = std::function<void(const Progress&)>;

}  // namespace velmora::H3Render
