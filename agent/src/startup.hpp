#pragma once
// The program's entry: mode, logging, configuration, the long-lived pieces and the top-level
// wait of agent mode.
#include <string>
#include <vector>

namespace agent {

// The whole program; returns the exit status.
int main_entry(const std::vector<std::string>& args);

}  // namespace agent
