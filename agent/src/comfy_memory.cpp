// The backend client's model-memory operations: release, the GPU memory still in use, and the
// wait until it is low.
#include <cstdio>
#include <sstream>

#include "Support/Subprocess.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8Text.hpp"
#include "comfy.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "values.hpp"

namespace agent::comfy {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;

void require_2xx(const http::Response& res) {
  if (!res.success()) throw Error("HTTP status " + std::to_string(res.status));
}

}  // namespace

// A 2xx status only says that the request was accepted. The memory may be given back later, which
// is why free_and_wait goes on to measure it.
void ComfyClient::free() const {
  if (velmora_) require_2xx(http::send(request("POST", "/api/worker/free")));
  else require_2xx(post_json("/free", R"({"unload_models":true,"free_memory":true})"));
}

// Sends the release and then, for ComfyUI only, polls gpu_bytes until the reading is low enough. A
// failing release throws at once, while a failing reading is tried again until the deadline.
awaitable<void> ComfyClient::free_and_wait(Duration limit, Duration poll) const {
  auto self = *this;
  auto work = [self] {
    self.free();
    return 0;
  };
  co_await run_blocking(std::move(work));
  if (velmora_) co_return;
  // The clock starts after the release was answered, and the deadline is tested after a reading,
  // so even a limit of 0 gets one measurement.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto work1 = [self]() -> std::pair<uint64_t, std::string> {
      try {
        return {self.gpu_bytes(), ""};
      } catch (const std::exception& e) {
        return {0, chain_text(e)};
      }
    };
    auto reading = co_await run_blocking(std::move(work1));
    // The threshold is inclusive: exactly 1073741824 bytes is low enough. The error text must be
    // checked too, since a failed reading carries 0 bytes and would otherwise pass as free memory.
    if (reading.second.empty() && reading.first <= kGiB) co_return;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!reading.second.empty()) throw Error("reading GPU memory after /free", Error(reading.second));
      char amount[32];
      // A last reading of 1610612736 bytes is reported as "1.5".
      std::snprintf(amount, sizeof amount, "%.1f", static_cast<double>(reading.first) / kGiB);
      throw Error(std::string("ComfyUI still holds ") + amount + " GiB after /free");
    }
    co_await sleep_for(poll);
  }
}

uint64_t ComfyClient::gpu_bytes() const {
  support::SpawnOptions options;
  options.argv = {gpu_probe, "--query-compute-apps=used_memory", "--format=csv,noheader,nounits"};
  options.stdinMode = support::StreamMode::null;
  // The backend's own figure is used only when the probe isn't installed. A probe that is there
  // but fails or takes over 10 s throws instead.
  if (!support::findExecutable(gpu_probe)) return torch_bytes();
  support::RunResult result;
  try {
    result = support::runProcess(options, {}, std::chrono::milliseconds(10000));
  } catch (const std::exception& e) {
    throw Error("running nvidia-smi", e);
  }
  if (result.timedOut) throw Error("nvidia-smi timed out");
  if (!result.status.success()) throw Error("nvidia-smi failed: " + support::trimmed(support::repairUtf8(result.err)));
  return parse_nvidia_smi_used(support::repairUtf8(result.out));
}

uint64_t ComfyClient::torch_bytes() const {
  auto res = get("/system_stats");
  require_2xx(res);
  auto body = values::parse_json(res.body);
  if (!body.is_object() || !body.contains("devices") || !body["devices"].is_array()) throw Error("no devices in /system_stats");
  // Takes the largest device, not the sum: 3 GiB and 5 GiB give 5 GiB. An empty device list gives
  // 0.
  uint64_t largest = 0;
  for (auto& d : body["devices"]) {
    // Negative numbers are refused because reading one as uint64_t would wrap to a huge value.
    auto v = d.is_object() ? d.find("torch_vram_total") : d.end();
    if (!d.is_object() || v == d.end() || !(v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)))
      throw Error("a device without torch_vram_total");
    largest = std::max(largest, v->get<uint64_t>());
  }
  return largest;
}

// The lines "512" and "300" give 812 MiB, or 851443712 bytes. Empty output means no compute
// process and gives 0, but a line that isn't a number throws, so unknown usage isn't counted as
// none.
uint64_t parse_nvidia_smi_used(const std::string& text) {
  uint64_t sum = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto t = support::trimmed(line);
    if (t.empty()) continue;
    auto n = memory::parse_number(t);
    if (!n) throw Error("nvidia-smi reported " + agent::quoted(t) + " for used memory");
    sum += *n * kMiB;
  }
  return sum;
}

}  // namespace agent::comfy
