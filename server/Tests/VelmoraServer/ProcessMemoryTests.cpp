/*
 * Feeds sample texts to the parsers behind the memory readings, then takes live readings of the
 * host and of the test's own process group.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "VelmoraServer/ProcessMemory.hpp"

using server::ProcessMemory;

TEST(ProcessMemory, StatusKeyValues) {
  // Lines without a colon, with an empty key or without a number are left out.
  auto values = ProcessMemory::keyValues(
      "VmRSS:   10 kB\nRssAnon:\t7 kB\nno colon here\n: 5\nRssFile: x kB\n");
  EXPECT_EQ(values, (std::map<std::string, int64_t>{{"VmRSS", 10}, {"RssAnon", 7}}));
}

TEST(ProcessMemory, GpuAppsSumPerProcessAndSkipBadLines) {
  // 2048 + 1024 = 3072 MiB, or 3221225472 bytes. Process 456 has no usable figure and gets no
  // entry.
  auto bytes = ProcessMemory::parseGpuApps("123, 2048\n123, 1024\n456, [N/A]\n");
  EXPECT_EQ(bytes, (std::map<pid_t, int64_t>{{123, 3221225472}}));
}

TEST(ProcessMemory, StatFieldsFollowTheLastParenthesis) {
  // A program's name may itself contain spaces and parentheses, so only the last ")" marks its
  // end.
  auto fields = ProcessMemory::statFields("42 (evil) S 1 2) R 7 42 42 0\n");
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(fields[0], "R");
  EXPECT_EQ(fields[1], "7");
  EXPECT_EQ(fields[2], "42");
}

TEST(ProcessMemory, HostAndOwnGroupFromProc) {
  auto system = ProcessMemory::parseMeminfo("MemTotal: 100 kB\nMemFree: 5 kB\nMemAvailable: 40 kB\n");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->total, 102400);
  EXPECT_EQ(system->available, 40960);
  // Without MemAvailable there is no result; MemFree is not needed.
  EXPECT_FALSE(ProcessMemory::parseMeminfo("MemTotal: 100 kB\n"));
  auto host = ProcessMemory::darwinSystem();
  ASSERT_TRUE(host);
  EXPECT_GT(host->total, host->available);
  auto group = ProcessMemory::group(getpgrp());
  ASSERT_TRUE(group);
  EXPECT_GT(group->total, 0);
  EXPECT_EQ(group->gpu, 0);  // no nvidia-smi here
}
