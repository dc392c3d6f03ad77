#pragma once
// Facts about the machine: run id, host name, GPU name and memory, and programs run with a
// time limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async.hpp"

namespace agent::sysinfo {

// The standard output of a program that exits 0 within the limit; none otherwise.
std::optional<std::string> command_output_blocking(const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit);
awaitable<std::optional<std::string>> command_output(std::string program, std::vector<std::string> args,
                                                     std::chrono::milliseconds limit);
std::string boot_id();
std::string hostname();
// The processor architecture the agent was built for.
std::string arch();

using GpuFacts = std::pair<std::string, uint64_t>;  // name, MiB
GpuFacts parse_sysctl(const std::optional<std::string>& output);
GpuFacts parse_gpu(const std::optional<std::string>& query, const std::optional<std::string>& meminfo);
awaitable<GpuFacts> gpu();

// The agent's own secrets: no child of the agent, in any mode, inherits them.
std::vector<std::string> agent_secrets();
// Environment variables a child of the agent must not inherit: the agent's own secrets and the
// server token, which only the job server gets, explicitly.
std::vector<std::string> secret_variables();

}  // namespace agent::sysinfo
