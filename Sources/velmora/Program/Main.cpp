#include "velmora/Program/Main.hpp"

#include <ATen/core/LegacyTypeDispatch.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "FILM/InterpolateSupport.hpp"
#include "Support/ProgramVersion.hpp"
#include "VelmoraCore/ComputeThreads.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/StageError.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/CommandTable.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Program/TerminationSignals.hpp"
#include "velmora/Worker/EventWriter.hpp"

namespace velmora {
namespace {

void setDefault(const char* name, const char* value) { setenv(name, value, /*overwrite=*/0); }

void writeStandardError(const std::string& line) {
  std::cout.flush();
  std::fflush(stdout);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void writeError(const std::string& description) {
  EventWriter::standardOutput().endStatus();
  writeStandardError("error: " + description + "\n");
}

// The file a developer command was pointed at, for an engine error that no stage named.
std::string fileArgument(const CommandArgs& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--dump" || args[i] == "--ref" || args[i] == "--latents") return args[i + 1];
  }
  return "";
}

int cancelled() {
  EventWriter::standardOutput().endStatus();
  std::cout.flush();
  std::fflush(stdout);
  const std::string line = "cancelled (SIG" + std::string(sigabbrev_np(TerminationSignals::received())) + ")\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  return TerminationSignals::exitStatus();
}

}  // namespace

std::optional<Answer> answerWithoutRunning(const std::vector<std::string>& arguments) {
  const std::string usage = std::string(kUsage) + "\n";
  if (arguments.empty()) return Answer{2, usage, ""};
  if (asksForHelp(arguments)) return Answer{0, usage, ""};
  if (arguments[0] == "--version") return Answer{0, std::string("velmora ") + support::kProgramVersion + "\n", ""};
  const auto resolved = resolveCommand(arguments);
  if (!resolved) return Answer{2, usage, "unknown command " + arguments[0] + "\n"};
  if (resolved->help) return Answer{0, helpText(resolved->command->help()) + "\n", ""};
  return std::nullopt;
}

void setUpProcess(bool worker) {
  setDefault("MLX_ENABLE_TF32", "0");
  if (worker) {
    setDefault("MLX_ENABLE_CACHE_THRASHING_CHECK", "0");
    setDefault("MLX_CUDA_CONV_CACHE_SIZE", "1024");
  }
  core::memory::installCountingAllocator();
  core::threads::useUsableCores();
  film::Interpolate::printLinesWith([](std::string_view line) { EventWriter::standardOutput().log(line); });
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Nothing here takes gradients: this thread's array calls skip their autograd and
  // view-tracking steps, which cost more than the arithmetic of a decoded token's small
  // operations. (Inference mode would also, but its arrays then refuse in-place writes from the
  // intra-op threads, which do not share the mode.)
  at::AutoDispatchBelowADInplaceOrView noAutograd;
  std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  setDefault("MLX_ENABLE_TF32", "0");
  if (auto answer = answerWithoutRunning(arguments)) {
    if (!answer->err.empty()) writeStandardError(answer->err);
    std::cout << answer->out << std::flush;
    return answer->status;
  }
  auto resolved = resolveCommand(arguments);
  setUpProcess(arguments[0] == "worker");
  TerminationSignals::install();
  try {
    if (!resolved->command->entry) throw SmokeError(arguments[0] + ": not built yet");
    resolved->command->entry(resolved->args);
  } catch (const std::exception& e) {
    // After SIGINT or SIGTERM whatever ended the command (the cancel, or a child that the same
    // signal stopped) is the cancel.
    if (TerminationSignals::received() != 0) return cancelled();
    writeError(core::errorText(e, arguments[0], fileArgument(resolved->args)));
    return 1;
  }
  std::cout.flush();
  if (TerminationSignals::received() != 0) return cancelled();
  return 0;
}

}  // namespace velmora
