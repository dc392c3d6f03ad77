#include "velmora/Program/CommandHelp.hpp"

#include <sstream>

namespace velmora {
namespace {

constexpr size_t kColumn = 30;  // where descriptions start
constexpr size_t kWidth = 100;

// `text` in lines of at most kWidth columns (a longer word keeps a line of its own), each after
// the first indented to kColumn.
std::string wrapped(const std::string& text) {
  std::istringstream words(text);
  std::string out, line, word;
  while (words >> word) {
    if (!line.empty() && kColumn + line.size() + 1 + word.size() > kWidth) {
      out += line + "\n" + std::string(kColumn, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

}  // namespace

std::string helpText(const CommandHelp& help) {
  std::string text = help.usage + "\n\noptions:";
  for (const auto& option : help.options) {
    std::string head = "  " + option.name + (option.value.empty() ? "" : " " + option.value);
    head += head.size() + 1 < kColumn ? std::string(kColumn - head.size(), ' ') : "\n" + std::string(kColumn, ' ');
    text += "\n" + head + wrapped(option.what);
  }
  return text;
}

bool asksForHelp(const std::vector<std::string>& args) {
  return !args.empty() && (args.front() == "--help" || args.front() == "-h");
}

}  // namespace velmora
