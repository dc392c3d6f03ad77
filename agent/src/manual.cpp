#include "manual.hpp"

#include "error.hpp"

namespace agent::manual {

std::string mode_name(Mode mode) { return mode == Mode::ComfyUI ? "ComfyUI" : "Velmora"; }

std::optional<Mode> mode(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return std::nullopt;
  if (args[0] == "comfyui") return Mode::ComfyUI;
  if (args[0] == "velmora") return Mode::Velmora;
  throw Error("unknown command " + quoted(args[0]) +
              ": run with no arguments for the trevik agent, or `comfyui` or `velmora` for manual use");
}

}  // namespace agent::manual
