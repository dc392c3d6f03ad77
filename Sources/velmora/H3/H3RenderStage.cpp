/*
 * Ends a stage by printing its time and memory peak before the cap is checked, so the figures are
 * in the log whatever the check does.
 */
#include "velmora/H3/H3RenderStage.hpp"

#include "Support/NumberText.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3MemoryCap.hpp"
#include "velmora/Program/ReportLines.hpp"

namespace velmora::H3Render {

std::string gb(double bytes) { return support::formatFixed(bytes / 1e9, 1) + " GB"; }

void stage(const std::string& name, Clock::time_point start) {
  say(name + " in " + support::formatFixed(secondsSince(start), 1) + "s (peak " +
      gb(static_cast<double>(core::memory::peakMemory())) + ")");
  MemoryCap::check(name);
}

}  // namespace velmora::H3Render
