#include "velmora/Program/TerminationSignals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include "VelmoraCore/Cancellation.hpp"

namespace velmora::TerminationSignals {
namespace {

int wakeFds[2] = {-1, -1};
std::atomic<int> pending{0};   // written by the handler
std::atomic<int> delivered{0};  // written by the thread once the cancel is set
std::mutex hookLock;
std::function<void()> hook;

// Only async-signal-safe work here: the lock-free cancel flag is set at once, so that a call this
// signal interrupts sees it when it returns; the thread does the rest.
extern "C" void handle(int signal) {
  const int saved = errno;
  int none = 0;
  if (!pending.compare_exchange_strong(none, signal)) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  core::Cancellation::cancel();
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &byte, 1);
  errno = saved;
}

void watch() {
  unsigned char byte = 0;
  while (true) {
    const ssize_t n = ::read(wakeFds[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  std::function<void()> run;
  {
    std::lock_guard guard(hookLock);
    delivered.store(byte);
    run = hook;
  }
  if (run) run();
}

}  // namespace

void install(std::function<void()> onSignalHook) {
  onSignal(std::move(onSignalHook));
  if (wakeFds[0] >= 0 || ::pipe2(wakeFds, O_CLOEXEC) != 0) return;
  std::thread(watch).detach();
  struct sigaction action {};
  action.sa_handler = handle;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

void onSignal(std::function<void()> onSignalHook) {
  std::unique_lock guard(hookLock);
  hook = std::move(onSignalHook);
  // A hook set after the signal arrived still runs, once.
  if (delivered.load() != 0 && hook) {
    const auto late = hook;
    guard.unlock();
    late();
  }
}

int received() {
  // The handler's number, even before the thread has caught up: a caller asking after an
  // interrupted call must not take the cancel for a failure.
  const int d = delivered.load();
  return d != 0 ? d : pending.load();
}

int exitStatus() { return 128 + received(); }

}  // namespace velmora::TerminationSignals
