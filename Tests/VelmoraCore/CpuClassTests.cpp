/*
 * Checks the process-wide CPU class that decides which kernels may run. A scoped ceiling lowers
 * the class until its block ends, and the avx2 and avx512 gates must follow it. The later tests
 * walk the classes this machine can run, putting each under its own ceiling.
 */
#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/CpuClass.hpp"

#include <gtest/gtest.h>

namespace {

using core::CpuClass;

TEST(CpuClass, NamesReadBackAndUnknownNamesAreRefused) {
  for (const CpuClass c : {CpuClass::portable, CpuClass::avx2, CpuClass::avx512, CpuClass::avx512Bf16}) {
    EXPECT_EQ(core::parseCpuClass(core::cpuClassName(c)), c);
  }
  // Names must match whole: a prefix match on "avx512" would wrongly accept this one.
  EXPECT_FALSE(core::parseCpuClass("avx512vnni"));
  EXPECT_FALSE(core::parseCpuClass(""));
}

TEST(CpuClass, ACeilingLowersEveryGateAndRestoresThemAtItsEnd) {
  // Read before any ceiling exists, since the values differ by machine and are what the end of the
  // block must bring back.
  const CpuClass own = core::cpuClass();
  const bool avx2 = core::avx2::supported(), avx512 = core::avx512::supported();
  {
    core::CpuClassCeiling lower(CpuClass::portable);
    EXPECT_EQ(core::cpuClass(), CpuClass::portable);
    EXPECT_FALSE(core::avx2::supported());
    EXPECT_FALSE(core::avx2::hasF16c());
    EXPECT_FALSE(core::avx512::supported());
    EXPECT_FALSE(core::avx512::hasVnni());
    EXPECT_FALSE(core::avx512::hasBf16());
    {
      // A ceiling inside another never raises the class past the outer one.
      core::CpuClassCeiling higher(CpuClass::avx512Bf16);
      EXPECT_EQ(core::cpuClass(), CpuClass::portable);
    }
    // The inner ceiling's end must bring back the outer limit, not the machine's own class.
    EXPECT_EQ(core::cpuClass(), CpuClass::portable);
  }
  EXPECT_EQ(core::cpuClass(), own);
  EXPECT_EQ(core::avx2::supported(), avx2);
  EXPECT_EQ(core::avx512::supported(), avx512);
}

TEST(CpuClass, TheClassesHereRunFromTheMachinesOwnDownToPortable) {
  const auto classes = core::cpuClassesHere();
  ASSERT_FALSE(classes.empty());
  EXPECT_EQ(classes.front(), core::detectedCpuClass());
  EXPECT_EQ(classes.back(), CpuClass::portable);
  for (const CpuClass c : classes) {
    core::CpuClassCeiling ceiling(c);
    // A ceiling only lowers, so a listed class above the machine's own would fail here.
    EXPECT_EQ(core::cpuClass(), c);
    EXPECT_EQ(core::avx2::supported(), core::cpuClassAtLeast(CpuClass::avx2));
    EXPECT_EQ(core::avx512::supported(), core::cpuClassAtLeast(CpuClass::avx512));
  }
}

// ATen checks the CPU itself, never the class: it is asked for bfloat16 products only where both
// have them, in the emulated build (whose class is above its CPU) as under a ceiling.
TEST(CpuClass, ATenIsAskedForBfloat16OnlyWhereTheClassAndTheCpuBothHaveIt) {
  if (core::emulatedAvx512()) {
    EXPECT_EQ(core::detectedCpuClass(), CpuClass::avx512Bf16);
    EXPECT_TRUE(core::detectedVnni());
  } else {
    EXPECT_EQ(core::detectedCpuClass(), core::hardwareCpuClass());
  }
  for (const CpuClass c : core::cpuClassesHere()) {
    core::CpuClassCeiling ceiling(c);
    // Under an avx512 ceiling on a BF16 CPU the first half is false; in the emulated build on an
    // AVX2 CPU the second is.
    EXPECT_EQ(core::atenBfloat16Native(),
              c == CpuClass::avx512Bf16 && core::hardwareCpuClass() == CpuClass::avx512Bf16);
  }
}

}  // namespace
