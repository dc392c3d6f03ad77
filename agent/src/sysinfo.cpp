/*
 * Runs helper programs under a time limit and turns their text into facts about the host and its
 * GPU. gpu() picks a command by platform, runs it through command_output, which hands the blocking
 * call to run_blocking, and passes the text to parse_sysctl or parse_gpu. The parsers run nothing
 * themselves and take absent output, so a failed command ends as the name "unknown" with 0 MiB and
 * not as an exception.
 */
#include "sysinfo.hpp"
#include "Support/Utf8Text.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Support/Subprocess.hpp"
#include "Support/Uuid.hpp"
#include "config.hpp"
#include "logging.hpp"

namespace agent::sysinfo {
namespace {

const Log kLog("sysinfo");

std::optional<uint64_t> parse_unsigned(std::string text) {
  if (!text.empty() && text[0] == '+') text = text.substr(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = c - '0';
    // Tests before multiplying, so value never wraps: 1844674407370955161 followed by 5 is exactly
    // UINT64_MAX and passes, followed by 6 it gives nullopt.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace


std::vector<std::string> agent_secrets() { return {"TREVIK_MACHINE_KEY", "TREVIK_CLAIM_TOKEN"}; }

std::vector<std::string> secret_variables() {
  auto names = agent_secrets();
  names.push_back("VELMORA_SERVER_TOKEN");
  return names;
}

std::optional<std::string> command_output_blocking(const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit) {
  support::SpawnOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdinMode = support::StreamMode::null;
  // In a group of its own the child gets no signal meant for the agent's group, such as Ctrl-C in
  // a terminal.
  options.newProcessGroup = true;
  options.unsetEnvironment = secret_variables();
  try {
    auto result = support::runProcess(options, {}, limit);
    if (result.timedOut) {
      kLog.warn("command timed out", {{"program", program}, {"timeout", std::to_string(limit.count() / 1000) + "s"}});
      return std::nullopt;
    }
    if (!result.status.success()) return std::nullopt;
    return support::repairUtf8(result.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

awaitable<std::optional<std::string>> command_output(std::string program, std::vector<std::string> args,
                                                     std::chrono::milliseconds limit) {
  // The lambda owns its strings, since this function returns before the awaited work is done.
  return run_blocking([program = std::move(program), args = std::move(args), limit] {
    return command_output_blocking(program, args, limit);
  });
}

std::string boot_id() {
  // Made on the first call and kept for the life of the process; a restarted agent gets a new id
  // even if the machine did not reboot.
  static const std::string id = support::uuidV4();
  return id;
}

std::string hostname() {
  char buffer[256] = {};
  // One byte less than the zeroed buffer, so the name stays terminated even when gethostname cuts
  // it short.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return "unknown";
  auto name = config::trim(support::repairUtf8(std::string(buffer)));
  return name.empty() ? "unknown" : name;
}

std::string arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

// Relies on the order of the names gpu() asks for: the brand on line one, bytes on line two.
// 17179869184 bytes give 16384 MiB; an unreadable number gives 0 and keeps the name.
GpuFacts parse_sysctl(const std::optional<std::string>& output) {
  if (!output) return {"unknown", 0};
  auto lines = lines_of(*output);
  std::string name = lines.empty() ? "" : config::trim(lines[0]);
  uint64_t mib = 0;
  if (lines.size() > 1)
    if (auto bytes = parse_unsigned(config::trim(lines[1]))) mib = *bytes / 1048576;
  return {name.empty() ? "unknown" : name, mib};
}

GpuFacts parse_gpu(const std::optional<std::string>& query, const std::optional<std::string>& meminfo) {
  if (!query) return {"unknown", 0};
  std::string line;
  // The first non-blank line decides, so further GPUs are ignored.
  for (auto& l : lines_of(*query)) {
    auto t = config::trim(l);
    if (!t.empty()) {
      line = t;
      break;
    }
  }
  if (line.empty()) return {"unknown", 0};
  std::string name = line;
  std::optional<uint64_t> mib;
  // Splits at the last comma, so a name may hold commas itself: "A, B, 8192" gives "A, B" and
  // 8192.
  if (auto comma = line.rfind(','); comma != std::string::npos) {
    name = config::trim(line.substr(0, comma));
    mib = parse_unsigned(config::trim(line.substr(comma + 1)));
  }
  // Without a readable GPU figure the system's total memory stands in; /proc/meminfo counts in kB,
  // so 131072 becomes 128 MiB.
  if (!mib) {
    mib = 0;
    if (meminfo) {
      for (auto& l : lines_of(*meminfo)) {
        if (l.rfind("MemTotal:", 0) != 0) continue;
        std::istringstream words(l);
        std::string label, kb;
        words >> label >> kb;
        if (auto v = parse_unsigned(kb)) mib = *v / 1024;
        break;
      }
    }
  }
  return {name.empty() ? "unknown" : name, *mib};
}

awaitable<GpuFacts> gpu() {
#if defined(__APPLE__)
  std::vector<std::string> args{"-n", "machdep.cpu.brand_string", "hw.memsize"};
  auto out = co_await command_output(std::string("sysctl"), std::move(args), std::chrono::seconds(10));
  co_return parse_sysctl(out);
#else
  // parse_gpu needs both format flags: a header would be taken for the GPU, and a unit after the
  // number would make it unreadable.
  std::vector<std::string> args{"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  auto out = co_await command_output(std::string("nvidia-smi"), std::move(args), std::chrono::seconds(10));
  std::optional<std::string> meminfo;
  std::ifstream in("/proc/meminfo");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    meminfo = ss.str();
  }
  co_return parse_gpu(out, meminfo);
#endif
}

}  // namespace agent::sysinfo
