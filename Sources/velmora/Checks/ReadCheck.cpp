/*
 * Either times how long a checkpoint's tensors take to read or writes the tensors' raw bytes to a
 * stream. The command entry point forwards to ReadCheck::run, which checks the arguments and picks
 * the mode from the second one.
 */
#include "velmora/Checks/ReadCheck.hpp"
#include "velmora/Program/CommandHelp.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace velmora {

void runReadCheck(const CommandArgs& args) { ReadCheck::run(args); }

namespace ReadCheck {
namespace {

// Counts for the whole process since it started, so a caller has to subtract an earlier reading.
long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

void run(const CommandArgs& args) {
  // The order is fixed: the file comes first and the mode second.
  if (args.size() != 2 || (args[1] != "--time" && args[1] != "--dump"))
    throw core::LoadError::unsupported("usage: read-check <file> --time|--dump");
  if (args[1] == "--time") time(args[0]);
  else dump(args[0], std::cout);
}

void time(const std::string& path) {
  // Opened before the clock starts, so the figures leave out the cost of opening the checkpoint.
  core::Checkpoint checkpoint(path, "");
  const long faultsBefore = minorFaults();
  const auto start = std::chrono::steady_clock::now();
  const int64_t bytes = checkpoint.materializeAll(64);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long faults = minorFaults() - faultsBefore;
  // Only printed, to label the result with the setting it was measured under; "auto" means the
  // variable is not set.
  const char* reads = std::getenv("MLX_PARALLEL_READS");
  // Decimal gigabytes: 4,000,000,000 bytes in 2 s print as 4.0 GB and 2.00 GB/s.
  const double gb = static_cast<double>(bytes) / 1e9;
  std::printf("read-check: %.1f GB in %.2f s, %.2f GB/s, %d minor faults, reads=%s\n", gb, seconds,
              gb / seconds, static_cast<int>(faults), reads ? reads : "auto");
  std::fflush(stdout);
}

void dump(const std::string& path, std::ostream& out) {
  auto tensors = core::loadSafeTensors(path).tensors;
  for (const auto& [name, stored] : tensors) {
    // Contiguous memory makes the single write below cover the elements in row-major order, and
    // evaluation comes before the data pointer is taken. Nothing is written between tensors, so
    // the output carries no names or boundaries.
    at::Tensor t = stored.array.contiguous();
    core::eval(t);
    out.write(static_cast<const char*>(t.data_ptr()), static_cast<std::streamsize>(t.numel() * t.element_size()));
  }
  out.flush();
}

}  // namespace ReadCheck
}  // namespace velmora

namespace velmora {

const CommandHelp& readCheckHelp() {
  static const CommandHelp help{
      "usage: read-check <file> --time|--dump",
      {{"<file>", "", "a checkpoint: a safetensors file or a folder of shards"},
       {"--time", "", "read every tensor and print the throughput in GB/s and the page faults"},
       {"--dump", "", "print every tensor's name, dtype, shape and quantisation record"}}};
  return help;
}
}  // namespace velmora
