#pragma once
// The program's front door: process set-up, then one command from the table.

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Returns the exit status: 0 when the command returned, 1 when it threw (after the line
// "error: <description>" on standard error), 2 for no command or an unknown one (after the
// usage; an unknown one is named on standard error first). "--help" or "-h" prints the usage,
// "--version" the program's name and version, and a command's "--help" or "-h" as its first
// argument prints that command's help, each on standard output with status 0.
int main(int argc, char** argv);

// The answer to arguments that run no command (none, "--help" or "-h", "--version", an unknown
// word, a command's "--help" or "-h"): the exit status and what goes to standard output and,
// before it, to standard error. Nothing when a command is to run.
struct Answer {
  int status;
  std::string out;
  std::string err;
};
std::optional<Answer> answerWithoutRunning(const std::vector<std::string>& arguments);

// Environment defaults and the array engine's start-up (counting allocator, thread count).
// `worker` adds the worker's defaults.
void setUpProcess(bool worker);

}  // namespace velmora
