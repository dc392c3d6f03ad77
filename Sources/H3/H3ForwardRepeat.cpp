/*
 * Runs a model call several times in a row and reports on each run, as two environment variables
 * direct. Their text is parsed strictly into a configuration; a separate check takes an
 * environment and the run's modes and rejects combinations the harness cannot work with. Each
 * forward consults the process-wide configuration, tests its preconditions again, picks the
 * repetition count from the step's sigma and hands the body to the measuring loop. That loop keeps
 * the previous output pair to compare with the next and passes one JSON record per repetition to
 * an observer, which here prints it.
 */
#include "H3/H3ForwardRepeat.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "H3/H3Profile.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Int8MetalH3.hpp"
#include "VelmoraCore/Memory.hpp"

extern char** environ;

namespace h3 {
namespace {

constexpr const char* kRepeats = "VELMORA_H3_FORWARD_REPEATS";
constexpr const char* kSigma = "VELMORA_H3_REPEAT_SIGMA";

const std::string* lookup(const Environment& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? nullptr : &it->second;
}

// Takes an optional sign and then digits only: "+3" gives 3, while "", "-", " 3" and "3.0" give
// nullopt. The sign is skipped and applied at the end because from_chars does not accept a plus;
// digits too large for int64 come back as an error code and also give nullopt.
std::optional<int64_t> wholeNumber(const std::string& text) {
  size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (at == text.size()) return std::nullopt;
  for (size_t i = at; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return text[0] == '-' ? -value : value;
}

std::optional<double> wholeFloat(const std::string& text) {
  // strtod skips leading white space, so that is refused here; trailing text such as in "0.5x"
  // shows up as an end pointer short of the size. "nan" and "inf" do parse, and the caller has to
  // reject them.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e9;
}

// Both tensors must already agree in shape and dtype, as only the byte count of the first is used.
// Comparing bits means equal NaN patterns match, while 0.0 and -0.0 differ.
bool sameBytes(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor x = a.contiguous(), y = b.contiguous();
  return std::memcmp(x.data_ptr(), y.data_ptr(), x.nbytes()) == 0;
}

int64_t nonfinite(const at::Tensor& x) {
  if (!at::isFloatingType(x.scalar_type())) return 0;
  return at::logical_not(at::isfinite(x)).sum().item<int64_t>();
}

}  // namespace

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    // Splitting at the first '=' leaves later ones in the value: "A=b=c" gives A with "b=c".
    // Entries without one are skipped, and emplace keeps the first of duplicate names.
    const char* eq = std::strchr(*e, '=');
    if (eq) env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

std::optional<H3ForwardRepeat::Configuration> H3ForwardRepeat::configuration(const Environment& env) {
  const std::string* repeats = lookup(env, kRepeats);
  const std::string* sigma = lookup(env, kSigma);
  if (!repeats) {
    if (sigma) throw ConfigurationError(std::string(kSigma) + " needs " + kRepeats);
    return std::nullopt;
  }
  const auto count = wholeNumber(*repeats);
  // With at least two repetitions there is a previous output to compare with.
  if (!count || *count < 2 || *count > 8)
    throw ConfigurationError(std::string(kRepeats) + " must be a whole number from 2 to 8, got \"" + *repeats + "\"");
  // The default goes through the same parser and range test as given text, so "3" without a sigma
  // yields {3, 0.5}.
  const std::string sigmaText = sigma ? *sigma : "0.5";
  const auto value = wholeFloat(sigmaText);
  if (!value || !std::isfinite(*value) || *value < 0 || *value > 1)
    throw ConfigurationError(std::string(kSigma) + " must be a number from 0 to 1, got \"" + sigmaText + "\"");
  return Configuration{static_cast<int>(*count), static_cast<float>(*value)};
}

void H3ForwardRepeat::validate(const Environment& env, bool teacher, bool base, float cache) {
  if (!configuration(env)) return;
  const auto is1 = [&](const char* key) {
    const std::string* v = lookup(env, key);
    return v && *v == "1";
  };
  // Conflicts are collected before throwing so that one message names them all, separated by
  // commas.
  std::vector<std::string> conflicts;
  if (!teacher) conflicts.push_back("a run that is not teacher-forced");
  if (!base) conflicts.push_back("a run that is not a single base pass");
  if (cache != 0) conflicts.push_back("the first-block cache");
  if (is1("VELMORA_STEPPROFILE")) conflicts.push_back("VELMORA_STEPPROFILE=1");
  // This one is a requirement, not a ban: leaving the variable unset counts as a conflict too.
  if (!is1("VELMORA_METAL_H3_COUNTS")) conflicts.push_back("VELMORA_METAL_H3_COUNTS other than 1");
  if (is1("VELMORA_METAL_H3_CHECK")) conflicts.push_back("VELMORA_METAL_H3_CHECK=1");
  // For these three, presence alone conflicts, even with the value "0" or an empty one.
  for (const char* key : {"VELMORA_CAPTURE_QKV", "VELMORA_H3_BLOCK_TRACE", "VELMORA_ROUTE_STEPS"})
    if (lookup(env, key)) conflicts.push_back(key);
  if (conflicts.empty()) return;
  std::string text = std::string(kRepeats) + " cannot run with ";
  for (size_t i = 0; i < conflicts.size(); ++i) text += (i ? ", " : "") + conflicts[i];
  throw ConfigurationError(text);
}

const std::optional<H3ForwardRepeat::Configuration>& H3ForwardRepeat::config() {
  // If parsing throws, the static stays uninitialised and the next call parses again; after a
  // success, later changes to the environment go unseen.
  static const std::optional<Configuration> value = configuration(processEnvironment());
  return value;
}

namespace {
int64_t& callCounter() {
  static int64_t n = 0;
  return n;
}
}  // namespace

int64_t H3ForwardRepeat::calls() { return callCounter(); }

H3ForwardRepeat::Pair H3ForwardRepeat::forward(float sigma, float cache, bool hasRoutingBudget,
                                               const std::vector<at::Tensor>& inputs, const Body& body) {
  const auto& cfg = config();
  if (!cfg) return body();
  if (cache != 0) throw H3DeveloperModeError("H3 forward repeat: the first-block cache must be off");
  if (hasRoutingBudget) throw H3DeveloperModeError("H3 forward repeat: a time route with a forward budget is set");
  if (H3Profile::enabled()) throw H3DeveloperModeError("H3 forward repeat: VELMORA_STEPPROFILE must not be 1");
  if (!H3Profile::countOnly()) throw H3DeveloperModeError("H3 forward repeat: VELMORA_METAL_H3_COUNTS must be 1");
  // Counted after the checks, so a rejected forward takes no number and the counter stays 0
  // without a configuration. All repetitions of one forward share its number.
  const int64_t call = callCounter()++;
  // The tolerance absorbs float rounding between the parsed and the scheduled sigma. Other steps
  // still go through the loop once: with count 2 at 0.5, steps at 1.0 and 0.5 print three records,
  // with calls 0, 1 and 1.
  const int count = std::fabs(cfg->sigma - sigma) < 1e-6f ? cfg->count : 1;
  return evaluate(count, inputs, body, [&](nlohmann::json& record) {
    record["call"] = call;
    record["sigma"] = static_cast<double>(sigma);
    std::cout << "H3 forward repeat " << record.dump() << std::endl;
  });
}

H3ForwardRepeat::Pair H3ForwardRepeat::evaluate(int count, const std::vector<at::Tensor>& inputs, const Body& body,
                                                const Observer& observe) {
  if (count < 1) throw std::invalid_argument("H3 forward repeat: count must be at least 1");
  // Done ahead of the clock, so that work still pending on the inputs is not charged to the first
  // repetition.
  core::eval(inputs);
  std::optional<Pair> previous;
  for (int r = 0; r < count; ++r) {
    const auto start = std::chrono::steady_clock::now();
    Pair out = body();
    // The outputs are evaluated before the end time is taken, which puts their computation inside
    // the measured span.
    core::eval({out.first, out.second});
    const auto end = std::chrono::steady_clock::now();
    const auto counts = core::Int8GEMM::metalH3Counts();
    int64_t native = 0;
    nlohmann::json dispatch = nlohmann::json::object();
    for (const auto& [key, n] : counts) {
      native += n;
      dispatch[key] = n;
    }
    nlohmann::json record{{"repeat", r},
                          {"seconds", seconds(start, end)},
                          {"first_for_state", r == 0},
                          {"native_calls", native},
                          {"dispatch_counts", dispatch},
                          {"process_peak_bytes", core::memory::peakMemory()},
                          {"active_bytes", core::memory::activeMemory()},
                          {"cache_bytes", core::memory::cacheMemory()},
                          {"repeat_exact", nullptr}};
    if (previous) {
      const auto& [pv, pa] = *previous;
      // Shape and dtype come first because the byte comparison relies on them; a mismatch is
      // recorded as false. The first repetition has nothing to compare with and keeps null.
      const bool comparable = pv.sizes() == out.first.sizes() && pa.sizes() == out.second.sizes() &&
                              pv.scalar_type() == out.first.scalar_type() &&
                              pa.scalar_type() == out.second.scalar_type();
      record["repeat_exact"] = comparable && sameBytes(pv, out.first) && sameBytes(pa, out.second);
    }
    record["nonfinite"] = nonfinite(out.first) + nonfinite(out.second);
    if (observe) observe(record);
    // Moved only after the comparison and the record are done. The pair stays alive through the
    // next body, so its tensors can count towards that repetition's active bytes.
    previous = std::move(out);
  }
  return *previous;
}

}  // namespace h3
