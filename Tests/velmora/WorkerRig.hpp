#pragma once
// The worker in process: in-memory events, caches kept between jobs with no budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/CapturedEvents.hpp"
#include "velmora/Worker/MemoryRules.hpp"
#include "velmora/Worker/Worker.hpp"

namespace velmora::test {

// A worker on in-memory events with every cache's available memory unknown.
struct WorkerRig {
  test::CapturedEvents captured;
  WorkerInbox inbox{captured.writer(), {[] {}, [] {}}};
  WorkerCaches caches;
  Worker worker{captured.writer(), inbox, caches};
  WorkerRig() {
    caches.configure(true, kNoBudget, 8'000'000'000, false);
  }
  // Runs one job and returns what it printed.
  std::string run(const std::string& id, const std::vector<std::string>& args) {
    testing::internal::CaptureStdout();
    worker.runJob(id, args);
    return testing::internal::GetCapturedStdout();
  }
};

}  // namespace velmora::test
