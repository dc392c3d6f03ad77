/*
 * Turns the text of system memory files into (available, total) pairs and has the backend free its
 * memory when too little is available. The parsers work on text alone: a missing line or malformed
 * number gives nothing, not a partial reading. read_blocking does the file access and chooses
 * between host and cgroup; read and maybe_free pass it to run_blocking instead of calling it in
 * the coroutine body. Nothing is kept between calls, so maybe_free takes a fresh reading each
 * time.
 */
#include "memory.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "Support/Text.hpp"
#include "comfy.hpp"
#include "error.hpp"
#include "logging.hpp"

namespace agent::memory {
namespace {

const Log kLog("memory");
// 12 GiB. It outweighs the 12 % share on machines with less than 100 GiB in total.
constexpr uint64_t kFloor = 12ull << 30;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The rest of the first line that starts with `key`.
std::optional<std::string> value_of(const std::vector<std::string>& lines, const std::string& key) {
  for (auto& l : lines)
    if (l.rfind(key, 0) == 0) return l.substr(key.size());
  return std::nullopt;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Removes the suffix as often as it repeats: "5.." without "." is "5". The suffix must not be
// empty, or the loop would never end.
std::string strip_suffix(std::string text, const std::string& suffix) {
  while (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
    text.erase(text.size() - suffix.size());
  return text;
}

}  // namespace

std::optional<uint64_t> parse_number(const std::string& raw) {
  auto text = support::trimmed(raw);
  size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: value * 10 + d fits
    // exactly when value <= (UINT64_MAX - d) / 10.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<Reading> parse_vm_stat(const std::string& text, uint64_t total) {
  auto lines = lines_of(text);
  if (lines.empty()) return std::nullopt;
  const std::string marker = "page size of ";
  auto at = lines[0].find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream words(lines[0].substr(at + marker.size()));
  std::string word;
  words >> word;
  auto page = parse_number(word);
  if (!page) return std::nullopt;
  uint64_t values[4];
  const char* keys[] = {"Anonymous pages:", "Pages purgeable:", "Pages wired down:", "Pages occupied by compressor:"};
  for (int k = 0; k < 4; ++k) {
    auto v = value_of(lines, keys[k]);
    if (!v) return std::nullopt;
    auto n = parse_number(strip_suffix(support::trimmed(*v), "."));
    if (!n) return std::nullopt;
    values[k] = *n;
  }
  auto [anonymous, purgeable, wired, compressor] = values;
  // The counts are pages. With 4096-byte pages, 100 wired, 50 in the compressor, 300 anonymous and
  // 100 purgeable, 350 pages or 1433600 bytes are used. Both subtractions stop at zero because
  // unsigned values would wrap.
  uint64_t used = *page * (wired + compressor + (anonymous > purgeable ? anonymous - purgeable : 0));
  return Reading{total > used ? total - used : 0, total};
}

std::optional<Reading> parse_meminfo(const std::string& text) {
  auto lines = lines_of(text);
  uint64_t values[2];
  const char* keys[] = {"MemAvailable:", "MemTotal:"};
  for (int k = 0; k < 2; ++k) {
    auto v = value_of(lines, keys[k]);
    if (!v) return std::nullopt;
    // "  16384 kB" is trimmed, loses "kB", and is trimmed again to drop the space left before the
    // unit; 16384 * 1024 then gives 16777216 bytes.
    auto n = parse_number(support::trimmed(strip_suffix(support::trimmed(*v), "kB")));
    if (!n) return std::nullopt;
    values[k] = *n * 1024;
  }
  return Reading{values[0], values[1]};
}

std::optional<Reading> parse_cgroup(const std::string& limit, const std::string& usage) {
  auto l = parse_number(limit), u = parse_number(usage);
  // A cgroup without a limit has the word "max" in memory.max, which isn't a number, so it gives
  // no reading and the host's stands alone.
  if (!l || !u) return std::nullopt;
  return Reading{*l > *u ? *l - *u : 0, *l};
}

bool under_pressure(uint64_t available, uint64_t total) {
  auto share = static_cast<uint64_t>(static_cast<double>(total) * 0.12);
  return available < std::max(share, kFloor);
}

std::optional<Reading> read_blocking(const std::string& root) {
  std::optional<Reading> host, group;
  if (auto text = read_text(root + "/proc/meminfo")) host = parse_meminfo(*text);
  auto limit = read_text(root + "/sys/fs/cgroup/memory.max");
  auto usage = read_text(root + "/sys/fs/cgroup/memory.current");
  if (limit && usage) group = parse_cgroup(*limit, *usage);
  // Compares available bytes, not shares of the total; on a tie the host's reading is kept.
  if (host && group) return group->first < host->first ? group : host;
  return host ? host : group;
}

awaitable<std::optional<Reading>> read() {
  auto work = [] { return read_blocking(); };
  co_return co_await run_blocking(std::move(work));
}

awaitable<void> maybe_free(const comfy::ComfyClient& comfy, std::string root) {
  auto work1 = [root] { return read_blocking(root); };
  auto reading = co_await run_blocking(std::move(work1));
  // Without a reading nothing is freed: unknown memory doesn't count as short memory.
  if (!reading || !under_pressure(reading->first, reading->second)) co_return;
  kLog.info("low on memory; freeing the backend's memory before the job",
            {{"available", std::to_string(reading->first)}, {"total", std::to_string(reading->second)}});
  // The work gets its own copy of the client. `comfy` is a reference, so the caller must keep it
  // alive at least until this copy, which comes after the first suspension.
  auto client = comfy;
  auto work2 = [client]() -> std::string {
    // The failure travels back as text, with "" for success, so that a failed request ends in a
    // warning and the job can go on.
    try {
      client.free();
      return "";
    } catch (const std::exception& e) {
      return chain_text(e);
    }
  };
  auto error = co_await run_blocking(std::move(work2));
  if (!error.empty()) kLog.warn("freeing the backend's memory failed", {{"error", error}});
}

}  // namespace agent::memory
