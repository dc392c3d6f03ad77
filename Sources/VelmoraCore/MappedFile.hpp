#pragma once
// A read-only memory mapping of a whole file, unmapped on destruction.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace core {

class MappedFile {
 public:
  // Nullopt when the file cannot be opened or mapped (errno says why).
  static std::optional<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace core
