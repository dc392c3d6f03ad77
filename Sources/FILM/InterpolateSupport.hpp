#pragma once
// Pieces shared by the stream set-up and the frame loop.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "FILM/Interpolate.hpp"

namespace film::Interpolate {

// Bytes of one raw frame (W * H * 3, times 4 for "f32"); FILMError when that does not fit.
int64_t frameBytes(const Options& options);

// One log line on standard output, flushed: the worker passes it on as the job's log.
void say(const std::string& line);
// Where `say` writes instead, for a program that prints all its lines through one writer.
void printLinesWith(std::function<void(std::string_view line)> printer);

}  // namespace film::Interpolate
