#pragma once
// The stage keys a plan goes through in the progress display, and the mapping of the
// worker's stage names and sampling phases onto them.
#include <optional>
#include <string>
#include <vector>

#include "ServerCore/H3Plan.hpp"

namespace server {

struct H3Stages {
  static std::vector<std::string> list(const H3Plan& plan);
  static std::optional<std::string> key(const std::string& stage, const H3Plan& plan);
  static std::optional<std::string> key(const std::string& phase);
};

}  // namespace server
