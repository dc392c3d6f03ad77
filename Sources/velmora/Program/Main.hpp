#pragma once
// The program's front door: process set-up, then one command from the table.

namespace velmora {

// Returns the exit status: 0 when the command returned, 1 when it threw (after the line
// "error: <description>" on standard error), 2 for no or an unknown command (after the usage).
int main(int argc, char** argv);

// Environment defaults and the array engine's start-up (counting allocator, thread count).
// `worker` adds the worker's defaults.
void setUpProcess(bool worker);

}  // namespace velmora
