#pragma once
// Dates as the server's records store them: ISO 8601 in UTC, whole seconds, "Z"
// (2025-01-31T12:00:00Z), and nothing else on reading.
#include <optional>
#include <string>
#include <string_view>

#include "Support/IsoDate.hpp"

namespace server {

using Clock = support::Clock;
using Date = Clock::time_point;

std::string formatStoredDate(Date date);
std::optional<Date> parseStoredDate(std::string_view text);

}  // namespace server
