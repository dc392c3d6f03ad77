#pragma once
// The "status" object of one history entry, in the graph UI's shape.
#include <optional>
#include <string>

#include "ServerCore/JSONValue.hpp"

namespace server {

struct History {
  static JSONValue status(const std::string& status, const std::optional<std::string>& error,
                          const std::string& promptID, const std::string& node, const std::string& nodeType);
};

}  // namespace server
