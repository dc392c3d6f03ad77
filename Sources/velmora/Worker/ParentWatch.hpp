#pragma once
// Ends the worker when the process that started it is gone, so that no orphaned renderer keeps
// holding memory.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace velmora {

// The process id named by VELMORA_WORKER_PARENT_WATCH: spaces and tabs trimmed, a signed
// 32-bit decimal greater than 0; anything else starts no watch.
std::optional<pid_t> parentToWatch(std::optional<std::string_view> value);

// Exits at once when the parent already differs from `parent`, else polls on a detached thread.
// Exit kills the worker's own process group when it leads one, then ends with status 1.
void watchParent(pid_t parent, std::chrono::milliseconds period);

}  // namespace velmora
