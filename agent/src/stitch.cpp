#include "stitch.hpp"

#include <algorithm>

namespace agent::stitch {

std::vector<std::string> with_stitch(std::vector<std::string> classes, bool available) {
  if (!available || std::find(classes.begin(), classes.end(), kNodeClass) != classes.end()) return classes;
  classes.push_back(kNodeClass);
  std::sort(classes.begin(), classes.end());
  return classes;
}

}  // namespace agent::stitch
