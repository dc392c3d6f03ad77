#pragma once
// Runs a test's body once for every CPU class this machine can take (core::cpuClassesHere(), its
// own first, down to the portable paths), under a ceiling, with the class named in failures.

#include <gtest/gtest.h>

#include <string>

#include "VelmoraCore/Compute/CpuClass.hpp"

namespace fixtures {

template <typename Fn>
void forEachCpuClass(const Fn& body) {
  for (const core::CpuClass c : core::cpuClassesHere()) {
    SCOPED_TRACE(std::string("CPU class ") + core::cpuClassName(c));
    const core::CpuClassCeiling ceiling(c);
    body(c);
  }
}

}  // namespace fixtures
