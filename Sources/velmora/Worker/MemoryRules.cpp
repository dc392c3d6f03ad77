/*
 * Turns the machine's memory figures into the number of bytes a cache may still load. System text
 * is parsed into bytes or nothing, and roomFor() accepts that nothing, so an unreadable figure
 * drops the machine's limit instead of raising an error.
 */
#include "velmora/Worker/MemoryRules.hpp"

#include <algorithm>
#include <system_error>

#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"

namespace velmora {

std::optional<int64_t> parseMemAvailable(std::string_view meminfo) {
  std::size_t start = 0;
  while (start < meminfo.size()) {
    std::size_t end = meminfo.find('\n', start);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, 13) != "MemAvailable:") continue;
    // The second of the space-separated fields, runs of spaces counting as one separator.
    std::size_t first = line.find(' ');
    std::size_t field = first == std::string_view::npos ? first : line.find_first_not_of(' ', first);
    if (field == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(field, line.find(' ', field) - field);
    // Sets a sign apart so that only digits remain to be checked: "+2048" leaves "2048", and a
    // lone "-" leaves empty text, which is refused.
    std::string_view digits = value.substr(!value.empty() && (value[0] == '+' || value[0] == '-'));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    if (value[0] == '+') value.remove_prefix(1);
    auto kb = support::parseInt(value);
    // Bounds the kilobytes first so that the multiplication by 1024 cannot overflow; 2048 becomes
    // 2097152 bytes.
    if (!kb || *kb > kNoBudget / 1024 || *kb < -kNoBudget / 1024) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

std::optional<int64_t> readMemAvailable(const std::filesystem::path& file) {
  try {
    return parseMemAvailable(support::readFile(file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int64_t roomFor(int64_t budget, int64_t resident, bool unified, int64_t floor,
                std::optional<int64_t> available) {
  // Goes negative when more is resident than the budget allows. With budget 20, resident 12, floor
  // 8 and 10 available on unified memory, the room is min(8, 2) = 2.
  int64_t room = budget == kNoBudget ? kNoBudget : budget - resident;
  if (unified && available) room = std::min(room, *available - floor);
  return room;
}

int64_t fileBytes(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  if (error || size > static_cast<std::uintmax_t>(kNoBudget)) return 0;
  return static_cast<int64_t>(size);
}

}  // namespace velmora
