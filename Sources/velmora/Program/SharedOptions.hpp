#pragma once
// The help lines of options that many commands take alike.
#include <string>
#include <vector>

#include "velmora/Program/CommandHelp.hpp"

namespace velmora::SharedOptions {

// "--models <dir>": the models root, its default, and the files a command reads under it.
OptionHelp models(const std::vector<std::string>& files);
// "--storage <names>": how int8 checkpoint layers are held, for `what` ("the DiT"), with the
// default's name.
OptionHelp storage(const std::string& names, const std::string& what, const std::string& fallback);
// A checkpoint option ("--unet <file>") for `what`, defaulting to `file` under the models root.
OptionHelp checkpoint(const std::string& name, const std::string& what, const std::string& file);
// The options of the dump-based parity commands.
OptionHelp dump(const std::string& tool);
OptionHelp promptFile();
OptionHelp call();
OptionHelp save(const std::string& what);
OptionHelp latent();
OptionHelp out(const std::string& fallback = "");
OptionHelp vaeDtype(const std::string& names, const std::string& fallback);
OptionHelp repeat();

}  // namespace velmora::SharedOptions
