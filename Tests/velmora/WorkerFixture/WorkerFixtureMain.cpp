// The program with job kinds that exist for tests: `velmora-worker-fixture worker ...`.
#include <ATen/ATen.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "Support/NumberText.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "velmora/Program/Main.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Worker/Worker.hpp"

namespace {

using velmora::H3Render::Progress;
using velmora::JobKind;
using velmora::PreparedRender;

// Reads the arguments as name and value pairs. The bound i + 1 < size keeps the loop off a name
// without a value and also holds for an empty list; a repeated name keeps its last value.
std::map<std::string, std::string> flags(const std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) out[args[i]] = args[i + 1];
  // An odd count means the last name had no value: --steps 5 --fail stores 5, then throws "--fail
  // needs a value".
  if (args.size() % 2) throw velmora::SmokeError(args.back() + " needs a value");
  return out;
}

// The fallback stands in only for an absent flag; a value that is present but does not parse
// throws instead.
int64_t number(const std::map<std::string, std::string>& f, const std::string& key, int64_t fallback) {
  auto found = f.find(key);
  if (found == f.end()) return fallback;
  auto value = support::parseInt(found->second);
  if (!value) throw velmora::SmokeError("not a number: " + found->second);
  return *value;
}

// Sleeps in short slices, leaving early when the flag is set, as model loops do.
void pollingSleep(int64_t ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end && !core::Cancellation::isCancelled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Flags are parsed here, so a bad number throws before there is a render to run. The lambda copies
// the values because it outlives this call's locals.
PreparedRender stepsJob(const std::vector<std::string>& args) {
  auto f = flags(args);
  int64_t steps = number(f, "--steps", 3);
  int64_t sleepMs = number(f, "--sleep-ms", 0);
  std::string failure = f.count("--fail") ? f["--fail"] : "";
  return [=](velmora::WorkerCaches&, const velmora::H3Render::ProgressCallback& progress) {
    progress(Progress::stage("sampling", steps));
    for (int64_t step = 1; step <= steps; ++step) {
      pollingSleep(sleepMs);
      // pollingSleep returns early on a cancel without saying so; this check ends the render
      // before the interrupted step is reported as done.
      core::Cancellation::check();
      progress(Progress::step("base", step, steps, sleepMs / 1000.0));
    }
    progress(Progress::preview(steps, steps, 64, 32));
    // Thrown after the steps and the preview, so a job told to fail has reported its full progress
    // first.
    if (!failure.empty()) throw velmora::SmokeError(failure);
  };
}

PreparedRender allocJob(const std::vector<std::string>& args) {
  int64_t bytes = number(flags(args), "--bytes", 1);
  return [=](velmora::WorkerCaches&, const velmora::H3Render::ProgressCallback&) {
    auto tensor = at::empty({bytes}, at::kByte);
    std::printf("allocated %lld bytes\n", static_cast<long long>(tensor.numel()));
  };
}

PreparedRender childJob(const std::vector<std::string>& args) {
  auto f = flags(args);
  std::string pidFile = f["--pid-file"];
  return [=](velmora::WorkerCaches&, const velmora::H3Render::ProgressCallback&) {
    support::SpawnOptions options;
    options.argv = {"/bin/sleep", "60"};
    options.stdinMode = support::StreamMode::null;
    auto child = support::Subprocess::spawn(options);
    // The temporary stream is flushed and closed at the end of this statement; the rename then
    // makes the pid file appear with its content already written.
    std::ofstream(pidFile + ".tmp") << child.pid() << "\n";
    std::rename((pidFile + ".tmp").c_str(), pidFile.c_str());
    while (!core::Cancellation::isCancelled()) pollingSleep(50);
    core::Cancellation::check();
  };
}

}  // namespace

// The kinds must be defined before velmora::main, which runs the worker that looks them up.
int main(int argc, char** argv) {
  velmora::WorkerJobs::define({"test-steps", "Test", nullptr, nullptr, stepsJob});
  velmora::WorkerJobs::define({"test-alloc", "Test", nullptr, nullptr, allocJob});
  velmora::WorkerJobs::define({"test-child", "Test", nullptr, nullptr, childJob});
  return velmora::main(argc, argv);
}
