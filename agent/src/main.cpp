/*
 * Passes the arguments after the program name to agent::main_entry and returns its result.
 */
#include <string>
#include <vector>

#include "startup.hpp"

int main(int argc, char** argv) { return agent::main_entry(std::vector<std::string>(argv + 1, argv + argc)); }
