// One of several processes racing for the storage download lock on one models root: it agrees
// on the storage id with the others, then takes and releases the lock `rounds` times, and fails
// when it ever finds another process holding it at the same time.
//   agent-lock-race <models> <rounds> [start-at-unix-ms]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "lock.hpp"
#include "storage_id.hpp"

using namespace agent;

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::filesystem::path models = argv[1];
  int rounds = std::atoi(argv[2]);
  if (argc > 3) {
    // Start together, so that the identity file and the lock are raced for.
    auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(std::atoll(argv[3])));
    std::this_thread::sleep_until(at);
  }
  try {
    std::cout << storage_id::ensure_storage_id(models, true).uid << "\n";
    auto holder = models / "holder";
    lock::Timing timing;
    for (int i = 0; i < rounds; ++i) {
      std::shared_ptr<lock::DownloadLock> held;
      while (!held) {
        auto got = lock::try_acquire(models, "race", timing);
        if (auto* h = std::get_if<std::shared_ptr<lock::DownloadLock>>(&got)) held = *h;
        else std::this_thread::yield();
      }
      int fd = ::open(holder.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0) {
        std::cerr << "two holders at once\n";
        return 2;
      }
      ::close(fd);
      ::unlink(holder.c_str());
      held->release();
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
