/*
 * Runs a series of self-checks on the H3 diagnostics and ends at the first failure by throwing.
 * They cover the cache limit policy, the storage fallback policy, the attention trace collector,
 * repeated forward evaluation and one small attention run. Expected values are written into the
 * checks, except for the attention result, whose fingerprint is printed. Most checks pass explicit
 * environment maps, but the limit read-back uses the process environment and changes the engine's
 * global limits for its duration. The attention run needs its trace opened before the attention
 * call and read after it.
 */
#include "velmora/Checks/H3DiagnosticsCheck.hpp"

#include <ATen/ATen.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "H3/H3AttentionTrace.hpp"
#include "H3/H3FallbackStorage.hpp"
#include "H3/H3ForwardRepeat.hpp"
#include "H3/H3VSAInt8.hpp"
#include "H3/H3VSAPlan.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3MemoryCap.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3DiagnosticsCheck {
namespace {

using Environment = std::map<std::string, std::string>;
using h3::H3FallbackStorage;
using h3::H3ForwardRepeat;
using Storage = core::Int8Storage;

// The same cap, in decimal gigabytes, that limitsReadBack sets as 96.
constexpr int64_t kCap = 96'000'000'000;

// Callers build the message before the call, so its text is evaluated even when the condition
// holds; an expression used in it must be valid in the passing case too.
void require(bool holds, const std::string& what) {
  if (!holds) throw SmokeError("H3 diagnostics check: " + what);
}

// The flush keeps the lines already passed visible if a later check ends the process.
void pass(const std::string& line) { std::cout << line << std::endl; }

// Runs `call`, which must throw an E; another error is passed on, no error fails the check.
template <typename E, typename Call>
void requireThrows(const Call& call, const std::string& what) {
  try {
    call();
  } catch (const E&) {
    return;
  }
  // Placed after the try block, so the SmokeError thrown here cannot be caught as an E and
  // mistaken for the expected refusal.
  require(false, what + " was accepted");
}

// Compares representation, not value: +0 and -0 differ, while two NaNs with the same bits match.
// Tensors of unequal size return the larger byte count, which is never zero, so a result of 0
// means same size and same bytes. Both sides are made contiguous first, so strides do not affect
// the count.
int64_t differingBytes(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor x = a.contiguous(), y = b.contiguous();
  if (x.nbytes() != y.nbytes()) return static_cast<int64_t>(std::max(x.nbytes(), y.nbytes()));
  const auto* p = static_cast<const uint8_t*>(x.data_ptr());
  const auto* q = static_cast<const uint8_t*>(y.data_ptr());
  int64_t n = 0;
  for (size_t i = 0; i < x.nbytes(); ++i) n += p[i] != q[i];
  return n;
}

// The limit is computed from an explicit cap and environment map, so this check does not touch the
// engine's limits.
void cachePolicy() {
  namespace Cap = H3Render::MemoryCap;
  require(Cap::cacheLimit(kCap, {}) == 2'000'000'000, "the default cache of a 96 GB cap is not 2 GB");
  require(Cap::cacheLimit(8'000'000'000, {}) == 1'000'000'000, "the default cache of an 8 GB cap is not 1 GB");
  // With a 96 GB cap, 0 and 48 must be accepted and -1 and 49 refused, which pins both ends of the
  // range.
  const std::pair<const char*, int64_t> valid[] = {{"0", 0}, {"32", 32'000'000'000}, {"48", 48'000'000'000}};
  for (const auto& [value, bytes] : valid) {
    require(Cap::cacheLimit(kCap, {{"VELMORA_MLX_CACHE_GB", value}}) == bytes,
            std::string("VELMORA_MLX_CACHE_GB=") + value + " does not give " + std::to_string(bytes) + " bytes");
  }
  // An empty value must be refused, not read as unset. 1e400 exceeds the range of a double, so it
  // covers overflow apart from the literal "inf". Any standard exception counts as a refusal here.
  for (const char* value : {"nan", "inf", "-1", "49", "", "bad", "1e400"}) {
    bool refused = false;
    try {
      Cap::cacheLimit(kCap, {{"VELMORA_MLX_CACHE_GB", value}});
    } catch (const std::exception&) {
      refused = true;
    }
    require(refused, std::string("VELMORA_MLX_CACHE_GB=\"") + value + "\" was accepted");
  }
  pass("H3 cache policy defaults, bounds and invalid requests PASS");
}

// Puts the engine's two limits and the recorded cap back however the read-back ends.
class LimitsRestore {
 public:
  LimitsRestore()
      : memory_(core::memory::memoryLimit()), cache_(core::memory::cacheLimit()), cap_(H3Render::MemoryCap::bytes()) {}
  ~LimitsRestore() {
    core::memory::setMemoryLimit(memory_);
    core::memory::setCacheLimit(cache_);
    H3Render::MemoryCap::restoreBytes(cap_);
  }
  // A copy would put the limits back a second time when it is destroyed, possibly over values set
  // in between.
  LimitsRestore(const LimitsRestore&) = delete;
  LimitsRestore& operator=(const LimitsRestore&) = delete;

 private:
  int64_t memory_, cache_;
  // Optional, so a state in which no cap was recorded can be put back as well.
  std::optional<int64_t> cap_;
};

// Returns without a pass line when the variable is unset. Otherwise it applies a 96 GB cap and
// checks that the engine reports the limits the policy computes, which cachePolicy alone cannot
// show.
void limitsReadBack() {
  const Environment environment = h3::processEnvironment();
  if (!environment.count("VELMORA_MLX_CACHE_GB")) return;
  // Must be built before the cap is set, since it saves the values it finds. As a named local it
  // also restores them when a requirement below throws.
  const LimitsRestore restore;
  H3Render::MemoryCap::set(96);
  require(H3Render::MemoryCap::cacheLimit(kCap, environment) == core::memory::cacheLimit(),
          "the cache limit in force is " + std::to_string(core::memory::cacheLimit()) + " bytes");
  require(core::memory::memoryLimit() == kCap,
          "the memory limit in force is " + std::to_string(core::memory::memoryLimit()) + " bytes");
  pass("H3 actual MLX memory/cache read-back PASS");
}

at::Tensor residentWeight() {
  at::Tensor w = at::empty({4, 256}, at::kChar);
  auto* p = w.data_ptr<int8_t>();
  // Because 7 is odd, 7j mod 256 visits each byte value once in each row of 256, so the four rows
  // cover the full int8 range, -128 included. Flipping the top bit shifts the values down by 128:
  // j = 0 gives -128 and j = 1 gives -121.
  for (int64_t j = 0; j < w.numel(); ++j) p[j] = static_cast<int8_t>(static_cast<uint8_t>(((7 * j) % 256) ^ 0x80));
  return w;
}

// Checks the storage decision for each projection first, then the refusal of the fallbacks with
// other storage modes, and last that a layer built through the policy computes the same bytes as
// one built resident directly.
void fallbackPolicy() {
  using P = H3FallbackStorage::Projection;
  const Environment fallback{{"VELMORA_H3_RESIDENT_FALLBACKS", "1"}};
  for (const Environment& environment : {Environment{}, fallback}) {
    const H3FallbackStorage policy(environment, Storage::int8);
    for (bool mainBlock : {false, true}) {
      for (P p : H3FallbackStorage::allCases) {
        // The expected table: resident needs three things at once, a main block, the fallback
        // variable set, and the projection being out or fc2. In each other combination int8 must
        // come back unchanged.
        const bool dense = mainBlock && !environment.empty() && (p == P::out || p == P::fc2);
        require(policy.storage(p, mainBlock) == (dense ? Storage::resident : Storage::int8),
                std::string("fallback storage of ") + H3FallbackStorage::rawValue(p) +
                    (mainBlock ? " in a main block" : " outside the main blocks") +
                    (environment.empty() ? "" : " with the fallbacks on"));
      }
    }
  }
  // Without the fallbacks these modes must pass through even for fc2 in a main block, the very
  // case the fallbacks would change. With them, constructing the policy must throw.
  for (Storage mode : {Storage::resident, Storage::packed, Storage::w8a8}) {
    const std::string name(core::storageName(mode));
    require(H3FallbackStorage({}, mode).storage(P::fc2, true) == mode, "storage " + name + " is not kept for fc2");
    requireThrows<H3FallbackStorage::ConfigurationError>([&] { H3FallbackStorage(fallback, mode); },
                                                         "the fallbacks with storage " + name);
  }
  const H3FallbackStorage policy(fallback, Storage::int8);
  const at::Tensor w = residentWeight();
  const at::Tensor scale = at::tensor({0.0031f, 0.0047f, 0.0073f, 0.0091f});
  const at::Tensor x = at::arange(512, at::kFloat).sin().reshape({2, 256}).to(at::kBFloat16);
  for (P p : {P::out, P::fc2}) {
    const std::string name = H3FallbackStorage::rawValue(p);
    // The two layers differ only in where their storage comes from, the policy or a literal, so a
    // byte difference below can be put down to the policy. The scale holds one value for each of
    // the four weight rows.
    const core::Int8Linear a(name, w, scale, std::nullopt, 256, policy.storage(p, true), at::kBFloat16, false);
    const core::Int8Linear b(name, w, scale, std::nullopt, 256, Storage::resident, at::kBFloat16, false);
    require(a.storage() == Storage::resident, name + " is not resident with the fallbacks on");
    require(differingBytes(a.weight(), b.weight()) == 0, name + "'s fallback weight differs from a resident one");
    require(differingBytes(a(x), b(x)) == 0, name + "'s fallback output differs from a resident one");
  }
  pass("H3 main-only resident fallback policy and exact resident arithmetic PASS");
}

// The presence test must come first, because indexing a const json object with a missing key is
// undefined. The type test is strict: 47.0 does not pass for 47.
bool isInteger(const nlohmann::json& record, const char* key, int64_t value) {
  return record.contains(key) && record[key].is_number_integer() && record[key].get<int64_t>() == value;
}

// Strict in the same way, so a number 1 does not pass for true.
bool isFlag(const nlohmann::json& record, const char* key, bool value) {
  return record.contains(key) && record[key].is_boolean() && record[key].get<bool>() == value;
}

// Drives the collector directly through two forwards, without running any attention.
void traceCollector() {
  h3::H3AttentionTrace::Collector c;
  c.begin(0.5f, 97224);
  // Set by hand here; the attention record made below must carry it.
  c.block = 4;
  c.lists(56, 100, 3, 48, 47, true, false, 0, 0);
  c.attention(56, 100, 3, 97224, 47, 1, true);
  require(c.records.size() == 2, "the collector holds " + std::to_string(c.records.size()) + " records, not 2");
  const nlohmann::json& lists = c.records[0];
  require(isFlag(lists, "rebuilt", true) && isInteger(lists, "initial", 48) && isInteger(lists, "longest", 47),
          "the lists record reads " + lists.dump());
  require(isInteger(c.records[1], "block", 4) && isInteger(c.records[1], "maxK", 47),
          "the attention record reads " + c.records[1].dump());
  // Starting a second forward must drop the two records, return the block to -1 and bring the
  // forward index to 1. Otherwise records of one forward would leak into the next one's summary.
  c.begin(1, 512);
  require(c.records.empty() && c.block == -1 && c.forward == 1, "a new forward did not reset the collector");
  // Initial and longest length are equal this time, 4 and 4 against 48 and 47 before, and the
  // record must say the lists were not rebuilt.
  c.lists(2, 4, 1, 4, 4, false, true, 2, 1);
  require(c.records.size() == 1 && isFlag(c.records[0], "rebuilt", false),
          "unchanged lists are recorded as rebuilt");
  const nlohmann::json summary = c.finish();
  // The sigma was passed as the integer 1 but must appear as a floating-point number in the
  // summary.
  require(isInteger(summary, "tokens", 512) && summary["sigma"].is_number_float() &&
              summary["sigma"].get<double>() == 1.0,
          "the summary reads " + summary.dump());
  (void)summary.dump();
}

void forwardRepeatConfiguration() {
  const auto valid = H3ForwardRepeat::configuration({{"VELMORA_H3_FORWARD_REPEATS", "3"}});
  // No sigma is given, so this also fixes the default of 0.5.
  require(valid && valid->count == 3 && valid->sigma == 0.5f, "VELMORA_H3_FORWARD_REPEATS=3 is not 3 at 0.5");
  require(!H3ForwardRepeat::configuration({}), "an empty environment configures repeats");
  // In turn: a count below the range, one above it, one that is not a number, a sigma that is not
  // finite, and a sigma given without a count.
  const Environment invalid[] = {{{"VELMORA_H3_FORWARD_REPEATS", "0"}},
                                 {{"VELMORA_H3_FORWARD_REPEATS", "9"}},
                                 {{"VELMORA_H3_FORWARD_REPEATS", "three"}},
                                 {{"VELMORA_H3_FORWARD_REPEATS", "3"}, {"VELMORA_H3_REPEAT_SIGMA", "nan"}},
                                 {{"VELMORA_H3_REPEAT_SIGMA", "0.5"}}};
  for (const Environment& environment : invalid) {
    requireThrows<H3ForwardRepeat::ConfigurationError>([&] { H3ForwardRepeat::configuration(environment); },
                                                       "forward-repeat environment " + nlohmann::json(environment).dump());
  }
  // The step profile is present but set to 0, so the call below also shows that this value does
  // not count as a conflict. That call has no wrapper: if it throws, its own error ends the
  // checks.
  const Environment base{{"VELMORA_H3_FORWARD_REPEATS", "3"},
                         {"VELMORA_METAL_H3_COUNTS", "1"},
                         {"VELMORA_STEPPROFILE", "0"}};
  H3ForwardRepeat::validate(base, true, true, 0);
  for (const char* key : {"VELMORA_STEPPROFILE", "VELMORA_METAL_H3_CHECK", "VELMORA_CAPTURE_QKV",
                          "VELMORA_H3_BLOCK_TRACE", "VELMORA_ROUTE_STEPS"}) {
    // A fresh copy for each key keeps the conflicts apart, so each refusal is caused by that key
    // alone. For the step profile this overwrites the 0.
    Environment conflicting = base;
    conflicting[key] = "1";
    requireThrows<H3ForwardRepeat::ConfigurationError>(
        [&] { H3ForwardRepeat::validate(conflicting, true, true, 0); },
        std::string("forward repeats with ") + key + "=1");
  }
  // Each entry breaks exactly one condition of the accepted call above: the first flag, the second
  // flag, or a cache value of 0.
  const std::pair<std::pair<bool, bool>, float> unmet[] = {{{false, true}, 0}, {{true, false}, 0}, {{true, true}, 0.1f}};
  for (const auto& [flags, cache] : unmet) {
    requireThrows<H3ForwardRepeat::ConfigurationError>(
        [&] { H3ForwardRepeat::validate(base, flags.first, flags.second, cache); },
        "forward repeats with teacher " + std::to_string(flags.first) + ", base " + std::to_string(flags.second) +
            ", cache " + std::to_string(cache));
  }
}

std::vector<float> values(const at::Tensor& x) {
  const at::Tensor c = x.to(at::kFloat).contiguous();
  return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

// Uses small bodies with known results in place of a model, first one that repeats exactly and
// then one that changes only the sign of zero.
void forwardRepeatEvaluation() {
  const at::Tensor x = at::tensor({1.0f, 2.0f, 3.0f});
  int calls = 0;
  std::vector<nlohmann::json> records;
  const auto keep = [&](nlohmann::json& record) { records.push_back(record); };
  const auto out = H3ForwardRepeat::evaluate(3, {x}, [&] {
    ++calls;
    return H3ForwardRepeat::Pair{x + 1, x * 2};
  }, keep);
  require(calls == 3 && records.size() == 3, "three repeats made " + std::to_string(calls) + " calls and " +
                                                 std::to_string(records.size()) + " records");
  require(isFlag(records[1], "repeat_exact", true) && isFlag(records[2], "repeat_exact", true),
          "identical repeats are not marked exact");
  require(values(out.first) == std::vector<float>{2, 3, 4}, "the repeated body's result is not [2, 3, 4]");
  require(values(x) == std::vector<float>{1, 2, 3}, "the repeats changed their input");
  // Needed because keep appends; without it records[1] below would still be the exact repeat from
  // the first run.
  records.clear();
  int signs = 0;
  H3ForwardRepeat::evaluate(2, {}, [&] {
    // The first call yields +0 and the second -0. They are equal as numbers but differ in their
    // sign bit, so the check demands a bitwise comparison.
    const at::Tensor zero = at::full({1}, signs++ == 0 ? 0.0f : -0.0f);
    return H3ForwardRepeat::Pair{zero, zero};
  }, keep);
  require(records.size() >= 2 && isFlag(records[1], "repeat_exact", false), "+0 and -0 are marked exact repeats");
}

// Folds each float's 32-bit pattern into the hash by xor and then a multiplication that wraps
// modulo 2^64. The result depends on element order and on each bit, the sign of zero included; an
// empty tensor returns the starting value.
uint64_t fingerprint(const at::Tensor& x) {
  const at::Tensor c = x.to(at::kFloat).contiguous();
  const float* p = c.data_ptr<float>();
  uint64_t hash = 0xcbf29ce484222325ull;
  for (int64_t i = 0; i < c.numel(); ++i) {
    uint32_t word;
    // Copying the bytes reads the bit pattern without breaking the aliasing rules.
    std::memcpy(&word, p + i, sizeof word);
    hash = (hash ^ word) * 0x100000001b3ull;
  }
  return hash;
}

void containedAttention() {
  // The element count is 1056 x 2 x 128 = 270336, so a change to one of these dimensions must
  // change the range too. Keys and values are derived from the queries, which makes the input the
  // same on each run.
  const at::Tensor q = (at::arange(270336, at::kFloat) * 0.017).sin().reshape({1056, 2, 128}).to(at::kBFloat16);
  const at::Tensor k = q * 0.75, v = q + 1;
  h3::H3AttentionTrace::begin(0.5f, 1056);
  h3::H3AttentionTrace::block(0);
  // The two segments meet at row 32 and together span the 1056 rows of the input.
  const auto plan = h3::H3VSAPlan::fromSegments({{0, 32, false}, {32, 1056, true}}, 16, 16, 16, 1056);
  const at::Tensor out = h3::H3VSAInt8::attention(q, k, v, plan, true, 0.1).to(at::kFloat);
  const uint64_t print = fingerprint(out);
  // The trace is optional: with no report the record checks are skipped and the fingerprint is
  // still printed.
  if (const auto report = h3::H3AttentionTrace::report()) {
    const nlohmann::json& r = (*report)["records"];
    // Size and types are settled first, because value() throws on a json value that is not an
    // object.
    require(r.is_array() && r.size() == 2 && r[0].is_object() && r[1].is_object(),
            "the attention trace holds " + r.dump());
    require(r[0].value("kind", "") == "lists", "the first trace record is not the lists");
    require(r[1].value("kind", "") == "attention" && isInteger(r[1], "rows", 1056) && isInteger(r[1], "block", 0),
            "the second trace record reads " + r[1].dump());
  }
  pass("H3 contained attention fingerprint " + std::to_string(print));
}

}  // namespace

// The trace collector and forward-repeat checks print nothing of their own; the last line stands
// for them and is reached only when no check has thrown.
void run() {
  cachePolicy();
  limitsReadBack();
  fallbackPolicy();
  traceCollector();
  forwardRepeatConfiguration();
  forwardRepeatEvaluation();
  containedAttention();
  pass("H3 attention identities/reset and repeated identical inputs PASS");
}

}  // namespace velmora::H3DiagnosticsCheck
