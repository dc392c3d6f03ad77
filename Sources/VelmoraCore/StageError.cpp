#include "VelmoraCore/StageError.hpp"

#include <c10/util/Exception.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace core {
namespace {

bool wantsTrace() {
  const char* flag = std::getenv("VELMORA_BACKTRACE");
  return flag && std::strcmp(flag, "1") == 0;
}

// The engine's message runs over several lines when it adds context; a report is one line.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) text.replace(at, 1, "; ");
  return text;
}

}  // namespace

bool isEngineError(const std::exception& error) { return dynamic_cast<const c10::Error*>(&error) != nullptr; }

std::string errorText(const std::exception& error) {
  const auto* engine = dynamic_cast<const c10::Error*>(&error);
  if (!engine) return error.what();
  return wantsTrace() ? std::string(engine->what()) : oneLine(engine->what_without_backtrace());
}

std::string errorText(const std::exception& error, const std::string& stage, const std::string& file) {
  if (!isEngineError(error)) return error.what();
  return stage + " failed" + (file.empty() ? "" : " (" + file + ")") + ": " + errorText(error);
}

void rethrowInStage(const std::string& stage, const std::string& file) {
  try {
    throw;
  } catch (const c10::Error& error) {
    throw StageError(errorText(error, stage, file));
  } catch (const std::exception& error) {
    // A few of the engine's header checks (a view's shape) throw a bare runtime_error.
    if (typeid(error) != typeid(std::runtime_error)) throw;
    throw StageError(stage + " failed (" + file + "): " + error.what());
  }
}

}  // namespace core
