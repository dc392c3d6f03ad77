#pragma once
// How a failure of the array engine reaches a user: one line naming the stage and the file it
// was working on, without the C++ trace that the engine appends to its messages (that trace is
// kept when VELMORA_BACKTRACE=1, for whoever debugs the engine call itself).
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace core {

// An array-engine failure inside a named stage: "<stage> failed (<file>): <engine message>".
class StageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for an error thrown by the array engine itself (a shape, type or index check).
bool isEngineError(const std::exception& error);

// The text an error is reported with: an engine error's message without its trace (or with it
// under VELMORA_BACKTRACE=1), on one line; any other error's own text.
std::string errorText(const std::exception& error);
// The same, with an engine error that no stage named reported as a failure of `stage` (on
// `file`, when one is given), the way rethrowInStage words it.
std::string errorText(const std::exception& error, const std::string& stage, const std::string& file = "");

// Rethrows the exception being handled; an engine error, or a bare std::runtime_error (which a
// few of the engine's header checks throw, such as a view's shape), leaves as a StageError
// naming `stage` and `file`. Call it only inside a catch block.
[[noreturn]] void rethrowInStage(const std::string& stage, const std::string& file);

// Runs `work` as the named stage (see rethrowInStage).
template <typename Work>
decltype(auto) inStage(const std::string& stage, const std::string& file, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    rethrowInStage(stage, file);
  }
}

}  // namespace core
