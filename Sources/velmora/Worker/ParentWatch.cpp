/*
 * Reads the parent's process id from text and ends the worker once getppid() returns another one,
 * as it does after the parent exits and the kernel gives the worker a new parent.
 */
#include "velmora/Worker/ParentWatch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <thread>

namespace velmora {
namespace {

[[noreturn]] void exitForParent() {
  // kill with pid 0 reaches the whole process group, so only its leader sends it; in a group led
  // by another process it would end that process too.
  if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
  ::_exit(1);
}

}  // namespace

std::optional<pid_t> parentToWatch(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Checked after each digit, so magnitude stays far below int64_t's limit; 2147483648 passes
    // here, but the range check below refuses it with either sign.
    if (magnitude > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  int64_t number = negative ? -magnitude : magnitude;
  if (number <= 0 || number > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<pid_t>(number);
}

void watchParent(pid_t parent, std::chrono::milliseconds period) {
  // Covers a parent that ended before the watch began.
  if (::getppid() != parent) exitForParent();
  std::thread([parent, period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      if (::getppid() != parent) exitForParent();
    }
  }).detach();
}

}  // namespace velmora
