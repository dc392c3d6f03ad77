/*
 * Loads each named LoRA file at its strength and prints what it holds, folding the modules of
 * repeated blocks into one line per group with the distinct ranks and scales. Arguments are split
 * into path and strength, the file is read against the transformer's target list, and the summary
 * is printed from its factors. A file that fails is reported and the rest still get their turn;
 * the exit status tells of the failure at the end.
 */
#include "velmora/Checks/LoRAInfo.hpp"
#include "VelmoraCore/ShapeText.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "H3/H3Transformer.hpp"
#include "Support/NumberText.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {

void runLoRAInfo(const CommandArgs& args) { LoRAInfo::run(args); }

const CommandHelp& loraInfoHelp() {
  static const CommandHelp help{
      "usage: velmora lora-info <file>[:strength]...",
      {{"<file>[:strength]", "", "a LoRA safetensors file, optionally with the strength its scales are shown "
                                 "at (default 1); prints the H3 transformer modules it targets with their "
                                 "ranks and scales, and exits 1 when a file cannot be read"}}};
  return help;
}

namespace LoRAInfo {

namespace {

std::string lastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Cut or padded on the right to exactly `width` characters.
std::string fitted(const std::string& text, size_t width) {
  // Starts from a string of the final width and overwrites its head, so the length can't change.
  // It counts bytes, and a group name past 34 of them loses its tail.
  std::string out(width, ' ');
  out.replace(0, std::min(width, text.size()), text, 0, std::min(width, text.size()));
  return out;
}

// Four significant digits. The set holds full floats, so 0.50001 and 0.50002 are two entries that
// both print as 0.5.
std::string formatScale(float scale) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4g", static_cast<double>(scale));
  return buffer;
}

// A set is sorted and free of duplicates, so ranks 32, 16 and 32 come out as 16/32.
template <class T, class F>
std::string joined(const std::set<T>& values, F format) {
  std::string text;
  for (const auto& v : values) {
    if (!text.empty()) text.push_back('/');
    text.append(format(v));
  }
  return text;
}

}  // namespace

std::pair<std::string, float> parseArgument(const std::string& argument) {
  // Searches from the end, so a colon earlier in the path is harmless: "C:/a.safetensors" has no
  // number after its last colon and is kept whole at strength 1, while "a.safetensors:0.8" splits.
  // A file name that itself ends in a colon and a number needs a strength added.
  size_t colon = argument.rfind(':');
  if (colon != std::string::npos) {
    if (auto strength = support::parseFloat(std::string_view(argument).substr(colon + 1)))
      return {argument.substr(0, colon), *strength};
  }
  return {argument, 1.0f};
}

std::string groupName(const std::string& module) {
  std::string name;
  size_t start = 0;
  // The bound includes the end of the string, so a trailing dot gives one last empty piece, which
  // is dropped. When no dot is left, start becomes size + 1 and the loop ends. A name made only of
  // numbers gives an empty group.
  while (start <= module.size()) {
    size_t dot = module.find('.', start);
    if (dot == std::string::npos) dot = module.size();
    std::string piece = module.substr(start, dot - start);
    bool numeric = !piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos;
    if (!piece.empty() && !numeric) name += (name.empty() ? "" : ".") + piece;
    start = dot + 1;
  }
  return name;
}

void summarize(const core::LoRAFile& file) {
  std::string header = lastComponent(file.path) + ": " + std::to_string(file.factors.size()) +
                       " modules, strength " + support::formatFloat(file.strength);
  if (!file.extras.empty()) {
    header += ", extras: ";
    bool first = true;
    for (const auto& [name, tensor] : file.extras) {
      header += (first ? "" : ", ") + name + " " + core::shapeText(tensor.sizes());
      first = false;
    }
  }
  std::cout << header << "\n";
  struct Group {
    int count = 0;
    std::set<int64_t> ranks;
    std::set<float> scales;
  };
  // A map, so the groups print in name order whatever the order of the factors.
  std::map<std::string, Group> groups;
  for (const auto& [module, factor] : file.factors) {
    Group& g = groups[groupName(module)];
    ++g.count;
    g.ranks.insert(factor.rank());
    g.scales.insert(factor.scale);
  }
  for (const auto& [name, g] : groups) {
    std::cout << "  " << fitted(name, 34) << " " << fitted(std::to_string(g.count), 4) << " rank "
              << joined(g.ranks, [](int64_t r) { return std::to_string(r); }) << "  scale "
              << joined(g.scales, formatScale) << "\n";
  }
}

void run(const CommandArgs& args) {
  if (args.empty()) throw SmokeError("usage: velmora lora-info <file>[:strength]...");
  bool anyFailed = false;
  for (const auto& argument : args) {
    auto [path, strength] = parseArgument(argument);
    try {
      // The file lives inside the try block, so its tensors are released before the next one is
      // loaded. An error while summarising counts as a failure as well.
      core::LoRAFile file(path, strength, h3::H3Transformer::loraTargets(50, 2));
      summarize(file);
    } catch (const std::exception& e) {
      std::cout << lastComponent(path) << ": FAILED " << e.what() << "\n";
      anyFailed = true;
    }
  }
  std::cout.flush();
  // Leaves with status 1 without an exception, since each failure has its own line already.
  // std::exit doesn't unwind the stack, so no local object here may depend on its destructor.
  if (anyFailed) std::exit(1);
}

}  // namespace LoRAInfo
}  // namespace velmora
