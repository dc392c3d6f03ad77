#pragma once
// The description text of each node class of the catalogue.
#include <string>
#include <string_view>

namespace server {

std::string nodeDescription(std::string_view name);

}  // namespace server
