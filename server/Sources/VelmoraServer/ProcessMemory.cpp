/*
 * Measures the memory of a process group and of the whole system from the text files under /proc,
 * adding GPU memory as reported by nvidia-smi. The parsing functions take plain text and skip
 * lines they cannot use, while group, gpuBytes and darwinSystem fetch that text and pass it on.
 * Kilobytes and MiB are turned into bytes before they are returned.
 */
#include "VelmoraServer/ProcessMemory.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "Support/NumberText.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraServer/LineSplitter.hpp"

namespace server {
namespace {

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Empty pieces are left out, so repeated separators count as one. The views point into the given
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<pid_t> parsePid(std::string_view text) {
  auto value = support::parseInt(text);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*value);
}

}  // namespace

// The fields after the program name. The name stands in parentheses and may itself hold spaces or
// parentheses, so the last ')' is the one that counts: "42 (a) b) S 1 42" gives S, 1, 42, that is
// state, parent and process group.
std::vector<std::string> ProcessMemory::statFields(std::string_view stat) {
  std::vector<std::string> fields;
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  for (auto piece : split(stat.substr(close + 1), ' ')) {
    if (piece.back() == '\n') piece.remove_suffix(1);
    if (!piece.empty()) fields.emplace_back(piece);
  }
  return fields;
}

// Keeps the first word after the colon if it is a number: "RssAnon:\t1200 kB" gives 1200, without
// the unit. A repeated key keeps its last value.
std::map<std::string, int64_t> ProcessMemory::keyValues(std::string_view text) {
  std::map<std::string, int64_t> values;
  for (auto line : split(text, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= line.size()) continue;
    auto key = line.substr(0, colon);
    auto rest = line.substr(colon + 1);
    size_t begin = rest.find_first_not_of(" \t\r\v\f");
    if (begin == std::string_view::npos) continue;
    size_t end = rest.find_first_of(" \t\r\v\f", begin);
    auto word = rest.substr(begin, end == std::string_view::npos ? rest.npos : end - begin);
    if (auto number = support::parseInt(word)) values[std::string(key)] = *number;
  }
  return values;
}

std::map<pid_t, int64_t> ProcessMemory::parseGpuApps(std::string_view csv) {
  std::map<pid_t, int64_t> bytes;
  for (auto line : split(csv, '\n')) {
    std::vector<std::string_view> pieces;
    for (auto piece : split(line, ',')) pieces.push_back(trimBlanks(piece));
    if (pieces.size() != 2) continue;
    auto pid = parsePid(pieces[0]);
    auto mib = support::parseInt(pieces[1]);
    if (!pid || !mib) continue;
    // Added up, because a process using several GPUs has a line for each. "12, 340" adds 340 *
    // 1048576 = 356515840 bytes to process 12.
    bytes[*pid] += *mib * 1048576;
  }
  return bytes;
}

std::map<pid_t, int64_t> ProcessMemory::gpuBytes() {
  support::SpawnOptions options;
  options.argv = {"/usr/bin/env", "nvidia-smi", "--query-compute-apps=pid,used_memory",
                  "--format=csv,noheader,nounits"};
  options.stderrMode = support::StreamMode::null;
  try {
    auto result = support::runProcess(options, {}, std::chrono::seconds(30));
    return parseGpuApps(LineSplitter::sanitizeUtf8(result.out));
  } catch (const support::SpawnError&) {
    // Where the program cannot be started the map is empty, and group reports 0 GPU bytes.
    return {};
  }
}

// None only when /proc cannot be opened; a group without members gives zeros.
std::optional<ProcessMemory::Group> ProcessMemory::group(pid_t pgid) {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc", ec);
  if (ec) return std::nullopt;
  int64_t totalKB = 0, fileKB = 0;
  std::set<pid_t> members;
  for (const auto& entry : entries) {
    auto pid = parsePid(entry.path().filename().string());
    // /proc also holds entries such as "meminfo", whose names are not process ids.
    if (!pid) continue;
    auto base = "/proc/" + std::to_string(*pid);
    auto stat = readText(base + "/stat");
    // A process may exit between the listing and the read, so a missing file just skips it.
    if (!stat) continue;
    auto fields = statFields(*stat);
    if (fields.size() < 3 || parsePid(fields[2]) != pgid) continue;
    auto status = readText(base + "/status");
    if (!status) continue;
    members.insert(*pid);
    auto values = keyValues(*status);
    auto value = [&values](const char* key) {
      auto it = values.find(key);
      // Processes without these lines, such as kernel threads, count as 0.
      return it == values.end() ? int64_t{0} : it->second;
    };
    totalKB += value("RssAnon") + value("RssFile") + value("RssShmem");
    // File-backed pages are part of the total as well, so the two sums must not be added together.
    fileKB += value("RssFile");
  }
  Group result{totalKB * 1024, fileKB * 1024, 0};
  for (const auto& [pid, bytes] : gpuBytes()) {
    // Only processes counted in the scan above contribute, so nvidia-smi has to be asked after it.
    if (members.count(pid)) result.gpu += bytes;
  }
  return result;
}

// Both values are required; without either one there is no answer rather than a zero.
std::optional<ProcessMemory::System> ProcessMemory::parseMeminfo(std::string_view text) {
  auto values = keyValues(text);
  auto total = values.find("MemTotal");
  auto available = values.find("MemAvailable");
  if (total == values.end() || available == values.end()) return std::nullopt;
  return System{total->second * 1024, available->second * 1024};
}

std::optional<ProcessMemory::System> ProcessMemory::darwinSystem() {
  auto text = readText("/proc/meminfo");
  if (!text) return std::nullopt;
  return parseMeminfo(*text);
}

}  // namespace server
