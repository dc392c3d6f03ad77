/*
 * Splits the time of one forward pass over named stages and prints a summary. start() clears the
 * tallies and sets the clock, each mark() charges the time since the previous mark to its stage,
 * and report() prints and ends the measurement. All of it shares one process-wide state without a
 * lock, so calls must come from one thread at a time. In count-only mode just the kernel counters
 * are reset and printed, and the stage calls do nothing.
 */
#include "H3/H3Profile.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "H3/H3AttentionTrace.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Int8MetalH3.hpp"

namespace h3 {
namespace {

using Clock = std::chrono::steady_clock;

bool on(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

struct State {
  bool active = false;
  std::map<std::string, double> seconds, flops;
  // last is where the next stage begins; forwardStart stays put for the whole pass and serves
  // block().
  Clock::time_point last, forwardStart;
  int64_t forwards = 0, sparseLists = 0, kvVisits = 0, largestList = 0;
};

State& state() {
  static State s;
  return s;
}

// Stage names must match the text given to mark() exactly; a name not listed here is reported
// under "other".
const std::vector<std::pair<std::string, std::vector<std::string>>>& groups() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> g = {
      {"GEMMs", {"qkv", "out proj", "fc1", "fc2", "adaln"}},
      {"attention", {"attn kernel", "attn sdpa", "attn routing", "attn stats", "attn quant"}},
      {"elementwise", {"qkv epilogue", "modulate", "residual", "swiglu", "embed", "final"}}};
  return g;
}

// Output beyond 255 characters is cut off. The arguments go straight to snprintf, so callers pass
// C strings and cast integers to the type the format names.
std::string format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

bool H3Profile::enabled() {
  static const bool v = on("VELMORA_STEPPROFILE");
  return v;
}
bool H3Profile::countOnly() {
  // Full profiling wins when both variables are set, so the two modes never run together.
  static const bool v = !enabled() && on("VELMORA_METAL_H3_COUNTS");
  return v;
}
bool H3Profile::blockProgress() {
  static const bool v = on("VELMORA_BLOCKPROFILE");
  return v;
}
bool H3Profile::active() { return enabled() && state().active; }

void H3Profile::start() {
  if (countOnly()) core::Int8GEMM::resetMetalH3Counts();
  if (!enabled()) return;
  core::Int8GEMM::resetMetalH3Counts();
  State& s = state();
  // forwards is left alone: it numbers the passes across the whole process.
  s.kvVisits = s.sparseLists = s.largestList = 0;
  s.seconds.clear();
  s.flops.clear();
  s.last = s.forwardStart = Clock::now();
  s.active = true;
}

void H3Profile::mark(const std::string& stage, const std::vector<at::Tensor>& arrays, double flops) {
  if (!active()) return;
  // Evaluated before the clock is read, so the stage pays for its own arrays. Marks 0.2 s and 0.5
  // s after start() charge 0.2 s and 0.3 s; a repeated stage name adds up.
  core::eval(arrays);
  State& s = state();
  auto now = Clock::now();
  s.seconds[stage] += std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.last).count() / 1e9;
  s.flops[stage] += flops;
  s.last = now;
}

void H3Profile::skipToNow() {
  // The time passed over belongs to no stage, so it is missing from the total in report() but
  // still counts in the elapsed time of block().
  if (active()) state().last = Clock::now();
}

void H3Profile::addSparseWork(int64_t kvVisits, int64_t lists, int64_t longest) {
  if (!active()) return;
  State& s = state();
  s.kvVisits += kvVisits;
  s.sparseLists += lists;
  s.largestList = std::max(s.largestList, longest);
}

void H3Profile::block(int64_t index) {
  if (!enabled() || !blockProgress()) return;
  double elapsed = std::chrono::duration<double>(Clock::now() - state().forwardStart).count();
  std::cout << format("    profile block %d complete, %.2f s elapsed", static_cast<int>(index), elapsed) << std::endl;
}

void H3Profile::report(int64_t tokens) {
  // Comes before the mode checks, so the attention trace gets its report even with profiling off.
  H3AttentionTrace::report();
  if (countOnly()) {
    nlohmann::json line = {{"calls", core::Int8GEMM::metalH3Counts()}, {"tokens", tokens}};
    std::cout << "H3 count-only " << line.dump() << std::endl;
    return;
  }
  if (!active()) return;
  State& s = state();
  // A second report() without a new start() prints nothing.
  s.active = false;
  s.forwards += 1;
  double total = 0;
  for (const auto& [name, sec] : s.seconds) total += sec;
  std::cout << format("  profile forward %d (%d tokens): %.2f s", static_cast<int>(s.forwards),
                      static_cast<int>(tokens), total)
            << "\n";
  std::set<std::string> covered;
  for (const auto& [group, stages] : groups()) {
    std::vector<std::pair<std::string, double>> present;
    double sum = 0;
    for (const auto& stage : stages) {
      auto found = s.seconds.find(stage);
      if (found == s.seconds.end()) continue;
      covered.insert(stage);
      present.emplace_back(stage, found->second);
      sum += found->second;
    }
    // Passing this means sum, and with it total, is above zero, so the percentage below can be
    // computed. Stages of a skipped group are already marked as covered and do not reappear under
    // "other".
    if (present.empty() || !(sum > 0)) continue;
    std::stable_sort(present.begin(), present.end(), [](auto& a, auto& b) { return a.second > b.second; });
    std::string line = "    " + group + std::string(group.size() < 12 ? 12 - group.size() : 0, ' ') +
                       format("%7.2f s %5.1f%%  ", sum, 100 * sum / total);
    for (size_t i = 0; i < present.size(); ++i) {
      const auto& [name, sec] = present[i];
      double f = s.flops[name];
      if (i) line += ", ";
      // 6e12 operations in 2 s print as 3 TFLOPS; a stage marked without operations shows its time
      // only.
      line += f > 0 ? format("%s %.2f (%.0f TFLOPS)", name.c_str(), sec, f / sec / 1e12)
                    : format("%s %.2f", name.c_str(), sec);
    }
    std::cout << line << "\n";
  }
  for (const auto& [name, count] : core::Int8GEMM::metalH3Counts())
    std::cout << "    Metal H3 INT8 " << name << ": " << count << " calls\n";
  if (s.sparseLists > 0)
    std::cout << "    Metal VSA work: " << s.kvVisits << " KV block visits, " << s.sparseLists
              << " sparse lists, longest " << s.largestList << "\n";
  std::string other;
  for (const auto& [name, sec] : s.seconds) {
    if (covered.count(name)) continue;
    other += (other.empty() ? "" : ", ") + format("%s %.2f", name.c_str(), sec);
  }
  if (!other.empty()) std::cout << "    other        " << other << "\n";
  std::cout << std::flush;
}

}  // namespace h3
