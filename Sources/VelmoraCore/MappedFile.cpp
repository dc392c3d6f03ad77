/*
 * Opens a regular file read-only, maps it whole and hands out a move-only owner whose destructor
 * unmaps it. Moving leaves the source with a null pointer and size 0, so its destructor has
 * nothing to release. An empty file points at a static byte instead, which the destructor must
 * recognise and leave alone.
 */
#include "VelmoraCore/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace core {

namespace {
// Empty files map to this instead of a zero-length mapping.
const uint8_t kEmpty[1] = {0};
}  // namespace

std::optional<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    return MappedFile(kEmpty, 0);
  }
  // A mapping stays valid after its descriptor is closed, so the descriptor is closed at once
  // whether or not mmap succeeded.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return std::nullopt;
  return MappedFile(static_cast<const uint8_t*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    this->~MappedFile();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr && data_ != kEmpty) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace core
