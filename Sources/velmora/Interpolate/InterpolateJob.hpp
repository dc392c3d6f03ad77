#pragma once
// The worker's interpolate job.
#include "velmora/Worker/WorkerJobs.hpp"

namespace velmora::Interpolate {

// Parses the job's arguments. --raw is refused: without a file it reads standard input, which
// in the worker carries the job stream.
PreparedRender workerJob(const std::vector<std::string>& args);

}  // namespace velmora::Interpolate
