#pragma once
// Runs a test body once per CPU class this machine can take (CpuClass.hpp), its own first, each
// under a ceiling of that class: every kernel path below the machine's own runs on it.

#include <gtest/gtest.h>

#include <string>

#include "VelmoraCore/Compute/CpuClass.hpp"

namespace fixtures {

// body(c) for each class c here, a failure naming the class it ran under.
template <typename Body>
void forEachCpuClass(Body&& body) {
  for (const core::CpuClass c : core::cpuClassesHere()) {
    const core::CpuClassCeiling ceiling(c);
    SCOPED_TRACE(std::string("CPU class ") + core::cpuClassName(c));
    body(c);
  }
}

}  // namespace fixtures
