#pragma once
// The worker's input thread: standard input, one JSON object per line, into the inbox.
#include <cstdio>
#include <string_view>

#include "velmora/Worker/EventWriter.hpp"
#include "velmora/Worker/WorkerInbox.hpp"

namespace velmora {

// One line without its terminator: posted when it is a JSON object, else an "error" event.
void handleInputLine(std::string_view line, WorkerInbox& inbox, EventWriter& events);
// Reads lines until end of input, then closes the inbox.
void readInput(std::FILE* in, WorkerInbox& inbox, EventWriter& events);
// Runs readInput on a detached thread.
void startInputThread(std::FILE* in, WorkerInbox& inbox, EventWriter& events);

}  // namespace velmora
