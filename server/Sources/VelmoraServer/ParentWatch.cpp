/*
 * Two background coroutines on the caller's executor. One polls until the watched process is gone,
 * then calls onGone once and ends; the other clears old entries from a folder at once and then
 * daily. Both start functions return without waiting.
 */
#include "VelmoraServer/ParentWatch.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <filesystem>

#include "Support/NumberText.hpp"

namespace server {
namespace asio = boost::asio;
namespace fs = std::filesystem;

std::optional<pid_t> ParentWatch::parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  size_t begin = text->find_first_not_of(" \t");
  if (begin == std::string::npos) return std::nullopt;
  size_t end = text->find_last_not_of(" \t");
  // For " 42\t", begin is 1 and end is 2, so the two characters "42" are parsed.
  auto value = support::parseInt(std::string_view(*text).substr(begin, end - begin + 1));
  if (!value || *value <= 0 || *value > 2147483647) return std::nullopt;
  return static_cast<pid_t>(*value);
}

bool ParentWatch::gone(pid_t pid, pid_t startedUnder) {
  // Signal 0 delivers nothing and only tests that the process exists. Other errors, such as a lack
  // of permission, mean that it does.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // Catches what the first test misses, such as a process id already reused by another program.
  return ::getppid() != startedUnder;
}

void ParentWatch::start(asio::any_io_executor executor, pid_t pid, pid_t startedUnder,
                        std::chrono::steady_clock::duration every, std::function<void()> onGone) {
  // Everything is passed as a parameter, which the coroutine's frame copies; captures would die
  // with this lambda when start returns.
  auto loop = [](asio::any_io_executor executor, pid_t pid, pid_t startedUnder,
                 std::chrono::steady_clock::duration every, std::function<void()> onGone) -> asio::awaitable<void> {
    asio::steady_timer timer(executor);
    while (!gone(pid, startedUnder)) {
      timer.expires_after(every);
      co_await timer.async_wait(asio::use_awaitable);
    }
    onGone();
  };
  asio::co_spawn(executor, loop(executor, pid, startedUnder, every, std::move(onGone)), asio::detached);
}

void LatentsPruning::prune(const std::string& folder, double ageSeconds) {
  auto cutoff = fs::file_time_type::clock::now() -
                std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(ageSeconds));
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return;
  for (const auto& entry : entries) {
    std::error_code entryError;
    fs::path path = fs::path(folder) / entry.path().filename();
    // last_write_time would follow a link to its target, so links get the latest possible time and
    // are never pruned.
    auto modified = fs::symlink_status(path, entryError).type() == fs::file_type::symlink
                        ? fs::file_time_type::max()
                        : fs::last_write_time(path, entryError);
    // An entry that vanished or cannot be read is skipped, and the rest are still handled.
    if (entryError || modified >= cutoff) continue;
    fs::remove_all(path, entryError);
  }
}

void LatentsPruning::start(asio::any_io_executor executor, std::string folder) {
  auto loop = [](asio::any_io_executor executor, std::string folder) -> asio::awaitable<void> {
    asio::steady_timer timer(executor);
    for (;;) {
      prune(folder, kAgeSeconds);
      timer.expires_after(std::chrono::hours(24));
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  };
  asio::co_spawn(executor, loop(executor, std::move(folder)), asio::detached);
}

}  // namespace server
