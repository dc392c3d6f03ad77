/*
 * Reads tensors out of a private memory mapping and writes tensor maps back in the same format. On
 * reading, open maps the file and has readSafeTensorsHeader check it, and tensor then turns one
 * checked entry into a view of the mapping or a copy. On writing, the order and offsets are
 * settled first, since the header that states them precedes the data. The mapping is shared: views
 * hold a reference to the SafeTensorsFile, so it is unmapped only after the last of them is gone.
 */
#include "VelmoraCore/SafeTensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace core {
namespace {
using nlohmann::json;

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw SafeTensorsError(path.string() + ": " + what);
}

}  // namespace

std::shared_ptr<SafeTensorsFile> SafeTensorsFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    fail(path, S_ISDIR(st.st_mode) ? "is a directory" : std::strerror(err));
  }
  std::shared_ptr<SafeTensorsFile> file(new SafeTensorsFile());
  file->path_ = path;
  file->size_ = static_cast<uint64_t>(st.st_size);
  // Checked before mapping, because mmap refuses a length of zero and the header length alone
  // takes 8 bytes.
  if (file->size_ < 8) {
    ::close(fd);
    fail(path, "truncated: " + std::to_string(file->size_) + " bytes, no header length");
  }
  // Private and writable: an in-place op on a tensor copies the page instead of writing the file.
  void* base = mmap(nullptr, file->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) fail(path, std::string("cannot map: ") + std::strerror(errno));
  file->base_ = static_cast<unsigned char*>(base);
  // Weak, since a strong reference to itself would keep the object, and so the mapping, alive
  // forever.
  file->self_ = file;

  // If this throws, releasing file runs the destructor, which unmaps the pages.
  SafeTensorsHeader header = readSafeTensorsHeader(path, file->base_, file->size_);
  file->tensors_ = std::move(header.tensors);
  file->metadata_ = std::move(header.metadata);
  file->dataStart_ = header.dataStart;
  return file;
}

SafeTensorsFile::~SafeTensorsFile() {
  if (base_) munmap(base_, size_);
}

// Expects an info from this file's own tensors(): its offsets are used here without another range
// check.
StoredTensor SafeTensorsFile::tensor(const SafeTensorInfo& info) const {
  const auto type = scalarTypeFor(info.dtype);
  const auto options = at::TensorOptions().dtype(type);
  if (info.end == info.begin) return StoredTensor(at::empty(info.shape, options), info.dtype);
  unsigned char* data = base_ + dataStart_ + info.begin;
  // The mapping starts on a page boundary, so alignment depends on the offsets: with dataStart_ 70
  // and begin 0, a float32 tensor sits at remainder 2 and is copied.
  if (reinterpret_cast<uintptr_t>(data) % dtypeSize(info.dtype) != 0) {
    at::Tensor copy = at::empty(info.shape, options);
    std::memcpy(copy.data_ptr(), data, info.end - info.begin);
    return StoredTensor(copy, info.dtype);
  }
  // The deleter frees nothing; its captured pointer is what keeps the mapping in place while the
  // view's storage lives.
  auto keep = self_.lock();
  at::Tensor view = at::from_blob(data, info.shape, [keep](void*) {}, options);
  return StoredTensor(view, info.dtype);
}

std::map<std::string, StoredTensor> SafeTensorsFile::loadAll() const {
  std::map<std::string, StoredTensor> out;
  for (const auto& info : tensors_) out.emplace(info.name, tensor(info));
  return out;
}

SafeTensors loadSafeTensors(const std::filesystem::path& path) {
  auto file = SafeTensorsFile::open(path);
  return SafeTensors{file->loadAll(), file->metadata()};
}

void saveSafeTensors(const std::filesystem::path& path,
                     const std::map<std::string, StoredTensor>& tensors,
                     const std::map<std::string, std::string>& metadata) {
  std::vector<std::pair<std::string, at::Tensor>> order;
  for (const auto& [name, t] : tensors) {
    if (name == "__metadata__") fail(path, "a tensor cannot be named __metadata__");
    // Contiguous CPU memory lets the data be written below as one run of bytes from data_ptr.
    order.emplace_back(name, t.array.to(at::kCPU).contiguous());
  }
  // The map yields names in ascending order, and the stable sort keeps that order among equal
  // element sizes.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second.element_size() > b.second.element_size();
  });
  json header = json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  uint64_t offset = 0;
  for (const auto& [name, t] : order) {
    uint64_t bytes = t.numel() * t.element_size();
    // The dtype comes from the original map, because order holds plain arrays and an array of
    // shorts may stand for uint16.
    header[name] = {{"dtype", std::string(safetensorsCode(tensors.at(name).dtype))},
                    {"shape", t.sizes().vec()},
                    {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  // Pads with spaces, which JSON ignores, so that the data starts at a multiple of 8: 61
  // characters get 3 spaces and become 64.
  text.append((8 - text.size() % 8) % 8, ' ');
  support::AtomicFile out(path);
  unsigned char length[8];
  uint64_t n = text.size();
  // Least significant byte first: 328 is written as 72, 1 and six zeros.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(n >> (8 * i));
  out.write(length, 8);
  out.write(text);
  for (const auto& [name, t] : order) out.write(t.data_ptr(), static_cast<size_t>(t.numel() * t.element_size()));
  out.commit(Cancellation::check);
}

}  // namespace core
