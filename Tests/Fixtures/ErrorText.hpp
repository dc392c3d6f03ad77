#pragma once
// The message of what a call throws, for tests that compare refusals by their text.
#include <exception>
#include <functional>
#include <string>

namespace fixtures {

// "no error" when the call returns.
inline std::string errorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace fixtures
