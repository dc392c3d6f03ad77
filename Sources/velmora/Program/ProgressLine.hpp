#pragma once
// The command line's progress: each stage's count with its elapsed seconds and an estimate of
// the time left, on one line per stage. On a terminal that line stands below the log lines and is
// rewritten in place; on a pipe or a file it is printed at every tenth of the stage and at its
// end. The renders' own log lines are printed as they were.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "velmora/H3/H3RenderProgress.hpp"

namespace velmora {

class EventWriter;

class ProgressLine {
 public:
  // A monotonic clock in seconds.
  using Clock = std::function<double()>;

  ProgressLine(EventWriter& out, bool terminal, Clock clock);

  void operator()(const H3Render::Progress& progress);
  // Leaves a line that is still being rewritten standing.
  void end();

  // "  <stage> <done>/<total> <unit> <elapsed>s" and, while units are left, ", eta <left>s".
  static std::string text(const std::string& stage, int64_t done, int64_t total, const std::string& unit,
                          double elapsed, std::optional<double> eta);

 private:
  void step(const H3Render::Progress::Step& step);

  EventWriter& out_;
  bool terminal_;
  Clock clock_;
  std::string stage_;
  double stageStart_ = 0;
  // The stage's first count and when it came: the rate excludes what the stage did before it.
  std::optional<std::pair<int64_t, double>> first_;
  int64_t last_ = 0, lastTenth_ = 0;
};

// The progress callback of a command-line render: on standard output, rewritten in place when
// that is a terminal.
H3Render::ProgressCallback commandLineProgress();
// The same on `out`, which writes to the file descriptor `fd`, timed by `clock`.
H3Render::ProgressCallback commandLineProgress(EventWriter& out, int fd, ProgressLine::Clock clock);

}  // namespace velmora
