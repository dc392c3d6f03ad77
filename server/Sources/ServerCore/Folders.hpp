#pragma once
// The server's input, output and models folders, the model paths by kind, the safe path of an
// input file a graph names, and folder listings by extension.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace server {

using ExtensionSet = std::set<std::string, std::less<>>;

struct Folders {
  std::string input;
  std::string output;
  std::optional<std::string> models;

  // Joined text only; none without a models folder. Callers check existence.
  std::optional<std::string> ditPath(std::string_view name) const;
  std::optional<std::string> pddPath(std::string_view name) const;
  std::optional<std::string> textEncoderPath(std::string_view name) const;
  std::optional<std::string> loraPath(std::string_view name) const;
  std::optional<std::string> modelPatchPath(std::string_view name) const;
  // Any path below the models root ("vae/x.safetensors").
  std::optional<std::string> modelPath(std::string_view relative) const;

  // input + "/" + name when that path, links resolved, lies strictly inside the resolved input
  // folder; none otherwise. Existence is not checked.
  std::optional<std::string> inputPath(std::string_view name) const;

  std::vector<std::string> inputs(const ExtensionSet& extensions) const;
  // Every entry below `folder` (hidden ones included) whose lower-cased extension is in the
  // set, relative to the folder, sorted; empty when the folder cannot be listed.
  static std::vector<std::string> files(const std::string& folder, const ExtensionSet& extensions);
  // The LoRA files, hidden files and folders left out.
  std::vector<std::string> loras() const;
  // The H3 DiT files: the catalogue's first, in table order, then the rest sorted.
  std::vector<std::string> dits() const;

  static const ExtensionSet& imageExtensions();
  static const ExtensionSet& audioExtensions();
  static const ExtensionSet& videoExtensions();
};

// Some component of the relative path (split at "/") begins with ".".
bool hasHiddenComponent(std::string_view relativePath);
// support::toLower under the name the server core has used for it.
std::string lowercasedAscii(std::string_view text);

}  // namespace server
