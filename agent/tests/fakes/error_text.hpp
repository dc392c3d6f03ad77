#pragma once
// The whole error text (each cause after ": ") that a call throws, or "" when it succeeds.
#include <functional>
#include <string>

#include "error.hpp"

namespace fakes {

inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return agent::chain_text(e);
  }
  return "";
}

}  // namespace fakes
