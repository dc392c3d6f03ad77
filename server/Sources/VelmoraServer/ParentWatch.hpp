#pragma once
// Ends the server when the process that started it is gone, and prunes old latents.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace server {

struct ParentWatch {
  // A trimmed whole number from 1 to 2^31-1; none otherwise.
  static std::optional<pid_t> parse(const std::optional<std::string>& text);
  // The parent is gone when `pid` no longer exists or the server was re-parented.
  static bool gone(pid_t pid, pid_t startedUnder);
  static void start(boost::asio::any_io_executor executor, pid_t pid, pid_t startedUnder,
                    std::chrono::steady_clock::duration every, std::function<void()> onGone);
};

struct LatentsPruning {
  static constexpr double kAgeSeconds = 1209600;
  // Removes the folder's top-level entries modified longer than `ageSeconds` ago; never fails.
  static void prune(const std::string& folder, double ageSeconds);
  // Prunes now and then every 24 hours.
  static void start(boost::asio::any_io_executor executor, std::string folder);
};

}  // namespace server
