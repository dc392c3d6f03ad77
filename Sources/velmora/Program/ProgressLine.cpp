/*
 * Turns render progress events into one line per stage. A Stage event closes the previous line and
 * resets the counters; each Step event then computes an estimate, formats it with text() and
 * either rewrites the terminal status or logs at tenths.
 */
#include "velmora/Program/ProgressLine.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "Support/NumberText.hpp"
#include "velmora/Worker/EventWriter.hpp"

namespace velmora {

ProgressLine::ProgressLine(EventWriter& out, bool terminal, Clock clock)
    : out_(out), terminal_(terminal), clock_(std::move(clock)) {}

std::string ProgressLine::text(const std::string& stage, int64_t done, int64_t total, const std::string& unit,
                               double elapsed, std::optional<double> eta) {
  std::string line = "  " + stage + " " + std::to_string(done) + "/" + std::to_string(total) + " " + unit + " " +
                     support::formatFixed(elapsed, 1) + "s";
  if (eta && done < total) line += ", eta " + support::formatFixed(*eta, 1) + "s";
  return line;
}

void ProgressLine::operator()(const H3Render::Progress& progress) {
  using P = H3Render::Progress;
  if (const auto* stage = std::get_if<P::Stage>(&progress.value)) {
    end();
    stage_ = stage->name;
    stageStart_ = clock_();
    first_.reset();
    last_ = lastTenth_ = 0;
  } else if (const auto* step = std::get_if<P::Step>(&progress.value)) {
    this->step(*step);
  }
}

void ProgressLine::step(const H3Render::Progress::Step& step) {
  // Guards the divisions by the total further down.
  if (step.steps <= 0) return;
  const double now = clock_();
  const int64_t done = std::min(step.step, step.steps), total = step.steps;
  // A count that starts again (a next pass of the stage) is timed afresh.
  if (done < last_) {
    first_.reset();
    lastTenth_ = 0;
  }
  last_ = done;
  std::optional<double> eta;
  // Example: a stage of 5 starts at 100 s. Count 1 at 104 s gives 4 / 1 * 4 = 16 s left, start-up
  // included. Count 3 at 108 s is measured from the first count: (108 - 104) / (3 - 1) * (5 - 3) =
  // 4 s.
  if (first_ && done > first_->first) {
    eta = (now - first_->second) / static_cast<double>(done - first_->first) * static_cast<double>(total - done);
  } else if (!first_ && done > 0) {
    eta = (now - stageStart_) / static_cast<double>(done) * static_cast<double>(total - done);
  }
  if (!first_) first_ = {done, now};
  // A step that comes before any stage is labelled with its own phase, and its elapsed time runs
  // from the clock's zero.
  const std::string line =
      text(stage_.empty() ? step.phase : stage_, done, total, step.unit.empty() ? "steps" : step.unit,
           now - stageStart_, eta);
  if (terminal_) {
    out_.status(line);
    if (done == total) out_.endStatus();
    return;
  }
  // Integer division: of 25 steps, 2 gives 0 and 3 gives 1, so the first line comes at 3 and the
  // next at 5.
  const int64_t tenth = done * 10 / total;
  if (done == total || tenth > lastTenth_) out_.log(line);
  lastTenth_ = tenth;
}

void ProgressLine::end() {
  if (terminal_) out_.endStatus();
}

H3Render::ProgressCallback commandLineProgress(EventWriter& out, int fd, ProgressLine::Clock clock) {
  // Copies of the callback share one ProgressLine and so one set of counters. It holds `out` by
  // reference, so the writer must outlive them all.
  auto line = std::make_shared<ProgressLine>(out, ::isatty(fd) == 1, std::move(clock));
  return [line](const H3Render::Progress& progress) { (*line)(progress); };
}

H3Render::ProgressCallback commandLineProgress() {
  const auto start = std::chrono::steady_clock::now();
  return commandLineProgress(EventWriter::standardOutput(), STDOUT_FILENO, [start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
}

}  // namespace velmora
