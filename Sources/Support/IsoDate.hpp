#pragma once
// ISO 8601 dates in UTC, as the records on disk carry them ("2026-12-16T08:35:05Z").
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace support {

using Clock = std::chrono::system_clock;

// With fractional seconds: "2026-12-16T08:35:05.123Z"; without: "2026-12-16T08:35:05Z".
std::string formatIsoDate(Clock::time_point when, bool fractionalSeconds = false);
// Accepts both forms above and an explicit "+hh:mm" offset.
std::optional<Clock::time_point> parseIsoDate(std::string_view text);
// Seconds since 1970 as a double.
double secondsSince1970(Clock::time_point when);

}  // namespace support
