/*
 * Turns the dump's run description into checked Call records and loads the DiT it names. Both DiT
 * stages take their calls from here, so malformed entries fail before any model is loaded.
 */
#include "velmora/MOSSImage/MOSSParityCalls.hpp"

#include <algorithm>
#include <stdexcept>

#include "VelmoraCore/Checkpoint.hpp"
#include "velmora/MOSSImage/MOSSParity.hpp"

namespace velmora::MOSSParity {

std::vector<Call> recordedCalls(const Ideogram4Parity::Dump& dump) {
  if (dump.run().empty()) throw std::runtime_error(dump.path("run.json") + ": empty run description");
  std::vector<Call> out;
  const auto& list = dump.list("calls");
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    // Throws every time, so the code after a failed check can rely on the type it tested. A bad
    // entry 3 reads: run.json "calls" entry 3: "replaced" is not a list of strings.
    auto fail = [&](const char* key, const char* what) {
      throw std::runtime_error("run.json \"calls\" entry " + std::to_string(i) + ": \"" + key + "\" is not " + what);
    };
    if (!entry.is_object() || !entry.contains("cond_or_uncond") || !entry["cond_or_uncond"].is_array()) {
      fail("cond_or_uncond", "a list of integers");
    }
    if (!entry.contains("replaced") || !entry["replaced"].is_array()) fail("replaced", "a list of strings");
    Call call;
    for (const auto& v : entry["cond_or_uncond"]) {
      if (!v.is_number_integer()) fail("cond_or_uncond", "a list of integers");
      call.condOrUncond.push_back(v.get<int64_t>());
    }
    for (const auto& v : entry["replaced"]) {
      if (!v.is_string()) fail("replaced", "a list of strings");
      call.replaced.push_back(v.get<std::string>());
    }
    // The match is on the exact text, including quotes and the space after the comma.
    call.skipped22 = std::find(call.replaced.begin(), call.replaced.end(), "('single_block', 22)") != call.replaced.end();
    out.push_back(std::move(call));
  }
  return out;
}

// The whole row list must equal {kind}, so a batched call [1, 0] matches neither 0 nor 1.
int64_t firstCallOnly(const std::vector<Call>& calls, int64_t kind) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].condOrUncond == std::vector<int64_t>{kind}) return static_cast<int64_t>(i);
  }
  return -1;
}

std::unique_ptr<mossimage::MOSSTransformer> loadDiT(const Ideogram4Parity::Dump& dump, core::Int8Storage storage) {
  return std::make_unique<mossimage::MOSSTransformer>(core::Checkpoint(unetPath(dump.text("unet"))),
                                                      mossimage::MOSSTransformer::Config{}, storage);
}

}  // namespace velmora::MOSSParity
