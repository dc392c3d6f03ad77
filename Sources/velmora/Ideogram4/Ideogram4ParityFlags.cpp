#include "velmora/Ideogram4/Ideogram4Parity.hpp"

#include "Support/SameFile.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::Ideogram4Parity {

Flags::Flags(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) throw SmokeError(flag + " needs a value");
    const std::string& value = args[i + 1];
    if (flag == "--dump") {
      dump = value;
    } else if (flag == "--storage") {
      auto parsed = core::parseStorage(value);
      if (!parsed) throw SmokeError("unknown storage " + value);
      storage = *parsed;
    } else {
      options[flag.size() >= 2 ? flag.substr(2) : std::string()] = value;
    }
  }
  if (dump.empty()) throw SmokeError("--dump <dir> is required");
  refuseInputsAsOutputs();
}

// "--out" and "--save" name the files a stage writes; every other value that names a file, and
// every file of the dump, is an input they may not replace.
void Flags::refuseInputsAsOutputs() const {
  support::FileUse files;
  for (const auto& [name, value] : options) {
    if (name == "out" || name == "save") files.writes("--" + name + " " + value, value);
    else files.reads(value);
  }
  files.readsFolder(dump);
  if (auto shared = files.overlap()) throw SmokeError(*shared);
}

std::optional<std::string> Flags::option(const std::string& name) const {
  auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  return found->second;
}

}  // namespace velmora::Ideogram4Parity
