#pragma once
// The program copied into <prefix>/bin/ (a copy, because the resource lookup resolves links),
// with a models root beside it, and a runner with VELMORA_MODELS set. Families write their
// model files and resource folders into it. Also the run of a program, the build's own among them.
#include <ATen/Parallel.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Support/Subprocess.hpp"

namespace velmora::test {

// `program` with `args` and the further `options`, stopped after `seconds`.
inline support::RunResult runProgram(const std::string& program, const std::vector<std::string>& args, int seconds,
                                     support::SpawnOptions options = {}) {
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return support::runProcess(options, {}, std::chrono::seconds(seconds));
}

// The build's own program, not an installed copy.
inline std::string builtProgram() { return std::getenv("VELMORA_BIN"); }

struct InstalledProgram {
  fixtures::ScratchDir dir;
  std::filesystem::path models = dir / "models";
  std::filesystem::path program = dir / "prefix/bin/velmora";
  std::filesystem::path resources = dir / "prefix/share/velmora";
  std::string path = "/usr/bin:/bin";  // PATH of every run
  std::map<std::string, std::string> variables;  // further environment of every run

  InstalledProgram() {
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(std::getenv("VELMORA_BIN"), program);
  }
  // Unless a suite says otherwise, the program computes on as many threads as the test: the
  // BLAS splits its sums by the thread count, and the tests compare the program's arrays with
  // those their own process wrote.
  std::map<std::string, std::string> environment() const {
    auto all = variables;
    all["VELMORA_MODELS"] = models.string();
    all["PATH"] = path;
    all.emplace("OMP_NUM_THREADS", std::to_string(at::get_num_threads()));
    return all;
  }
  support::RunResult run(const std::vector<std::string>& args, int seconds = 300) const {
    support::SpawnOptions options;
    options.setEnvironment = environment();
    return runProgram(program.string(), args, seconds, options);
  }
};

}  // namespace velmora::test
