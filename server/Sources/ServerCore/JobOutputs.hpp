#pragma once
// The files a finished job produced, as graph-editor output records, and the expected files it
// did not write.
#include <string>
#include <utility>
#include <vector>

#include "ServerCore/H3Plan.hpp"
#include "ServerCore/JSONValue.hpp"

namespace server {

struct JobOutputs {
  struct Collected {
    std::vector<std::pair<std::string, JSONValue>> outputs;  // node id, output record; plan order
    std::vector<std::string> missing;  // paths relative to the output folder
  };

  static Collected collect(const H3Plan& plan, const std::string& runName, const std::string& output);
  // "image_<n>.png" names in the folder, image_2 before image_10; empty when it cannot be listed.
  static std::vector<std::string> images(const std::string& folder);
};

}  // namespace server
