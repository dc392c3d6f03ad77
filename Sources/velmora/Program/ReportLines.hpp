#pragma once
// The lines a command prints as it works: each one whole and flushed, as the job server reads
// the worker's standard output while the render runs.
#include <string>
#include <string_view>

#include "Support/Elapsed.hpp"
#include "Support/NumberText.hpp"

namespace velmora {

void say(std::string_view line);
// A figure of a report line in fixed form ("12.35").
inline std::string fixed(double value, int digits) { return support::formatFixed(value, digits); }
using support::secondsSince;
// The last part of a path, as a line names the file it loaded.
std::string fileName(const std::string& path);

}  // namespace velmora
