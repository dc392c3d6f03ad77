#pragma once
// The flow-matching sigma schedules that several image models share: a table of shifted flow
// times t in (0, 1], rising to exactly 1, from which the step sigmas are picked at even strides
// from the top and closed with 0. Each rule keeps its own order of float32 operations, since
// the families' results are pinned to them bit for bit.
#include <cstdint>
#include <vector>

namespace core::FlowSchedule {

// entries values e^mu / (e^mu + 1/t - 1) at t = (i + 1) / entries, e^mu taken in double and
// rounded to float, then (1 / ((1/t - 1) + c)) * c in float32, in that order.
std::vector<float> timeShiftTable(float mu, int64_t entries);

// The flow time t shifted: shift t / ((shift - 1) t + 1), in float32.
float shifted(float shift, float t);

// entries values shifted(shift, t) at t = k / entries, k = 1 ... entries.
std::vector<float> shiftTable(float shift, int64_t entries);

// steps + 1 sigmas: for j = 0 ... steps - 1 the entry N - 1 - trunc((N / steps) j) of the
// N-entry table (the stride in double), then 0. steps must not be negative; 0 steps give [0].
std::vector<float> pick(const std::vector<float>& table, int64_t steps);

}  // namespace core::FlowSchedule
