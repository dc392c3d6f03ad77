#pragma once
// The lines of an H3 video render: one log line at a time on standard output (through the
// worker's writer, so that no event lands inside it), and the line that ends every heavy stage,
// "<name> in <s>s (peak <x.x> GB)", followed by the memory cap's check of that stage.
#include <chrono>
#include <string>

#include "velmora/Program/ReportLines.hpp"

namespace velmora::H3Render {

using Clock = std::chrono::steady_clock;

// "%.1f GB" of bytes / 10^9.
std::string gb(double bytes);
// Prints the stage line with the engine's peak since its last reset, then checks the cap.
void stage(const std::string& name, Clock::time_point start);

}  // namespace velmora::H3Render
