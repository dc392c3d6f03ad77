#pragma once
// The machine's memory pressure before a job: available and total memory of the host (and of
// its cgroup), and the backend's models dropped when memory is short.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "async.hpp"

namespace agent::comfy {
class ComfyClient;
}

namespace agent::memory {

// (available, total) in bytes.
using Reading = std::pair<uint64_t, uint64_t>;

// Trimmed text of an optional "+" and decimal digits, fitting 64 bits.
std::optional<uint64_t> parse_number(const std::string& text);
std::optional<Reading> parse_vm_stat(const std::string& text, uint64_t total);
std::optional<Reading> parse_meminfo(const std::string& text);
std::optional<Reading> parse_cgroup(const std::string& limit, const std::string& usage);

// Below max(12 % of total, 12 GiB) available.
bool under_pressure(uint64_t available, uint64_t total);

// The host's reading and its cgroup's, whichever has less available; `root` prefixes the
// system paths for tests.
std::optional<Reading> read_blocking(const std::string& root = "");
awaitable<std::optional<Reading>> read();
// Under pressure, asks the backend to drop its models; never fails.
awaitable<void> maybe_free(const comfy::ComfyClient& comfy, std::string root = "");

}  // namespace agent::memory
