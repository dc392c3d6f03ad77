#pragma once
// A command's help: its usage lines (the text its usage errors carry) and one line per option
// that says what the option does, its unit and its default. `velmora <command> --help` prints it.
#include <string>
#include <vector>

namespace velmora {

struct OptionHelp {
  std::string name;   // "--width", or a positional argument such as "<file>"
  std::string value;  // what follows the name ("<px>"); empty for a switch or a positional
  std::string what;   // what it does, its unit and its default
};

struct CommandHelp {
  std::string usage;
  std::vector<OptionHelp> options;
};

// The usage, a blank line, "options:" and one entry per option, the descriptions in one column,
// wrapped at word breaks to 100 columns.
std::string helpText(const CommandHelp& help);

// Whether a command's arguments ask for its help: "--help" or "-h" as the first of them.
bool asksForHelp(const std::vector<std::string>& args);

}  // namespace velmora
