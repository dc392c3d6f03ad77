/*
 * Lets a test read back what an EventWriter prints: the writer fills a growing memory stream,
 * which is flushed before each read, so events can be checked in the middle of a run.
 */
#pragma once
// An EventWriter whose lines land in memory, for in-process tests.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/Worker/EventWriter.hpp"

namespace velmora::test {

class CapturedEvents {
 public:
  CapturedEvents() : file_(open_memstream(&data_, &size_)), writer_(file_) {}
  ~CapturedEvents() {
    // fclose still updates the buffer, so it comes first; the buffer itself is the caller's to
    // free.
    std::fclose(file_);
    std::free(data_);
  }
  EventWriter& writer() { return writer_; }

  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      std::string line = all.substr(start, end - start);
      if (line.rfind("@velmora ", 0) == 0) out.push_back(nlohmann::json::parse(line.substr(9)));
      start = end + 1;
    }
    return out;
  }

 private:
  // Declared before file_: initialised after it, these would overwrite what open_memstream stored.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
  EventWriter writer_;
};

}  // namespace velmora::test
