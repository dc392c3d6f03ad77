#pragma once
// One stage's units of work (tiles, frames, chunks, blocks), over one or more passes, reported
// through a render's progress callback: the stage announced with their total, then step values
// that never go back, never pass the total and end on it. A long count reports at each whole
// percent rather than at every unit.
#include <chrono>
#include <cstdint>
#include <string>

#include "VelmoraCore/UnitProgress.hpp"
#include "velmora/H3/H3RenderProgress.hpp"

namespace velmora {

class StageUnits {
 public:
  // Announces `stage` with `total` units; its steps carry `phase` (the stage's name when empty).
  StageUnits(H3Render::ProgressCallback progress, std::string stage, int64_t total, std::string unit,
             std::string phase = "");
  StageUnits(const StageUnits&) = delete;
  StageUnits& operator=(const StageUnits&) = delete;

  // `done` units of the stage are done, counted from its start.
  void reach(int64_t done);
  // The callback of the pass that does the stage's next `units`: its own count moves the stage's.
  // Valid while this object lives.
  core::UnitProgress pass(int64_t units);
  // Reports the total when the last report fell short of it (a pass that did fewer units).
  void finish();
  int64_t total() const { return total_; }

 private:
  H3Render::ProgressCallback progress_;
  std::string phase_, unit_;
  int64_t total_ = 0, passStart_ = 0, reported_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace velmora
