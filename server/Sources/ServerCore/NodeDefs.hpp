#pragma once
// The node classes a graph prompt may use, in the graph API's object_info form. Built anew on
// every call: the file choice lists are read from the folders at that moment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ServerCore/Folders.hpp"
#include "ServerCore/JSONValue.hpp"

namespace server {

struct InputSpec {
  enum class Kind { link, integer, number, string, boolean, combo };

  Kind kind = Kind::link;
  std::string type;  // link
  int64_t intDefault = 0, intMin = 0, intMax = 0, intStep = 1;
  double floatDefault = 0, floatMin = 0, floatMax = 0, floatStep = 0;
  std::string stringDefault;
  bool multiline = false;
  bool boolDefault = false;
  std::vector<std::string> values;           // combo
  std::optional<std::string> comboDefault;   // combo
  bool upload = false;                       // combo

  static InputSpec link(std::string type);
  static InputSpec integer(int64_t value, int64_t min, int64_t max, int64_t step);
  static InputSpec number(double value, double min, double max, double step);
  static InputSpec string(std::string value, bool multiline);
  static InputSpec boolean(bool value);
  static InputSpec combo(std::vector<std::string> values, std::optional<std::string> value = std::nullopt);

  // [type or values, options].
  JSONValue json() const;
};

struct NodeDef {
  struct Output {
    std::string type;
    std::string name;
  };

  std::string name;
  std::string displayName;
  std::string category;
  std::string description;
  std::vector<std::pair<std::string, InputSpec>> required;
  std::vector<std::pair<std::string, InputSpec>> optional;
  std::vector<Output> outputs;
  bool outputNode = false;

  JSONValue json() const;
};

struct NodeDefs {
  static constexpr int maxImages = 9;
  static constexpr int maxAudios = 3;
  static constexpr int maxLoras = 4;
  static constexpr int maxKeyframes = 2;
  static constexpr int maxPoses = 5;

  // The 31 classes in catalogue order. Never fails.
  static std::vector<NodeDef> all(const Folders& folders);
  // One member per class, keyed by its name.
  static JSONValue objectInfo(const Folders& folders);
  // A class of the catalogue (exact, case-sensitive).
  static bool known(std::string_view name);
};

}  // namespace server
