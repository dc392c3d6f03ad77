#pragma once
// The command-line mode words of manual use.
#include <optional>
#include <string>
#include <vector>

namespace agent::manual {

enum class Mode { ComfyUI, Velmora };
std::string mode_name(Mode mode);
// None for agent mode; throws agent::Error for an unknown word. Only the first argument counts.
std::optional<Mode> mode(const std::vector<std::string>& args);

}  // namespace agent::manual
