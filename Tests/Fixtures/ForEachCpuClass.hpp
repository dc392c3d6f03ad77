#pragma once
// Runs a test's body once per CPU class this machine can take, its own first, each under a
// ceiling that lowers every kernel to that class's paths, so that the paths below the machine's
// own run on it; failures inside name the class.
#include <gtest/gtest.h>

#include <string>

#include "VelmoraCore/Compute/CpuClass.hpp"

namespace fixtures {

// body(c) for every class c here, under a ceiling of c.
template <typename Body>
void forEachCpuClass(Body&& body) {
  for (const core::CpuClass c : core::cpuClassesHere()) {
    SCOPED_TRACE(std::string("CPU class ") + core::cpuClassName(c));
    const core::CpuClassCeiling ceiling(c);
    body(c);
  }
}

}  // namespace fixtures
