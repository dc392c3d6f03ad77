#include "VelmoraCore/SafeTensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace core {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw SafeTensorsError(path.string() + ": " + what);
}

uint64_t readLittleEndian64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Unsigned integer member of a JSON value, or nullopt.
std::optional<uint64_t> asUnsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

SafeTensorInfo parseEntry(const std::filesystem::path& path, const std::string& name,
                          const json& entry, uint64_t dataSize) {
  const std::string where = "tensor " + name + ": ";
  if (!entry.is_object()) fail(path, where + "entry is not an object");
  SafeTensorInfo info;
  info.name = name;
  auto dt = entry.find("dtype");
  if (dt == entry.end() || !dt->is_string()) fail(path, where + "no dtype");
  auto dtype = dtypeFromSafetensorsCode(dt->get_ref<const std::string&>());
  if (!dtype) fail(path, where + "unknown dtype " + dt->get<std::string>());
  info.dtype = *dtype;
  auto shape = entry.find("shape");
  if (shape == entry.end() || !shape->is_array()) fail(path, where + "no shape");
  uint64_t count = 1;
  for (const auto& d : *shape) {
    auto dim = asUnsigned(d);
    if (!dim || *dim > static_cast<uint64_t>(INT64_MAX)) fail(path, where + "bad shape " + shape->dump());
    if (__builtin_mul_overflow(count, *dim, &count))
      fail(path, where + "shape " + shape->dump() + " has too many elements");
    info.shape.push_back(static_cast<int64_t>(*dim));
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(dtypeSize(info.dtype)), &bytes))
    fail(path, where + "shape " + shape->dump() + " has too many elements");
  auto offsets = entry.find("data_offsets");
  if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
    fail(path, where + "no data_offsets");
  auto begin = asUnsigned((*offsets)[0]), end = asUnsigned((*offsets)[1]);
  if (!begin || !end || *begin > *end || *end > dataSize)
    fail(path, where + "data_offsets " + offsets->dump() + " outside the data (" +
                   std::to_string(dataSize) + " bytes)");
  info.begin = *begin;
  info.end = *end;
  if (info.end - info.begin != bytes)
    fail(path, where + "holds " + std::to_string(info.end - info.begin) + " bytes, its shape " +
                   shape->dump() + " of " + std::string(dtypeName(info.dtype)) + " needs " +
                   std::to_string(bytes));
  return info;
}

// The format's rule: sorted by offset, the entries cover the data exactly, without holes or
// overlaps.
void checkCoverage(const std::filesystem::path& path, std::vector<SafeTensorInfo> infos,
                   uint64_t dataSize) {
  std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  uint64_t at = 0;
  for (const auto& i : infos) {
    if (i.begin < at) fail(path, "tensor " + i.name + " overlaps the tensor before it");
    if (i.begin > at) fail(path, "hole in the data before tensor " + i.name);
    at = i.end;
  }
  if (at != dataSize)
    fail(path, "the data section holds " + std::to_string(dataSize) + " bytes, the tensors " +
                   std::to_string(at));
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
  if (file->size_ < 8) {
    ::close(fd);
    fail(path, "truncated: " + std::to_string(file->size_) + " bytes, no header length");
  }
  // Private and writable: an in-place op on a tensor copies the page instead of writing the file.
  void* base = mmap(nullptr, file->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) fail(path, std::string("cannot map: ") + std::strerror(errno));
  file->base_ = static_cast<unsigned char*>(base);
  file->self_ = file;

  uint64_t headerSize = readLittleEndian64(file->base_);
  if (headerSize > file->size_ - 8)
    fail(path, "header length " + std::to_string(headerSize) + " runs past the end of the file (" +
                   std::to_string(file->size_) + " bytes)");
  const char* text = reinterpret_cast<const char*>(file->base_ + 8);
  json header = json::parse(text, text + headerSize, nullptr, false);
  if (header.is_discarded()) fail(path, "header is not JSON");
  if (!header.is_object()) fail(path, "header is not a JSON object");
  file->dataStart_ = 8 + headerSize;
  const uint64_t dataSize = file->size_ - file->dataStart_;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == "__metadata__") {
      if (!it->is_object()) fail(path, "__metadata__ is not an object");
      for (auto m = it->begin(); m != it->end(); ++m) {
        if (!m->is_string()) fail(path, "__metadata__ value of " + m.key() + " is not a string");
        file->metadata_[m.key()] = m->get<std::string>();
      }
      continue;
    }
    file->tensors_.push_back(parseEntry(path, it.key(), *it, dataSize));
  }
  checkCoverage(path, file->tensors_, dataSize);
  std::sort(file->tensors_.begin(), file->tensors_.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return file;
}

SafeTensorsFile::~SafeTensorsFile() {
  if (base_) munmap(base_, size_);
}

StoredTensor SafeTensorsFile::tensor(const SafeTensorInfo& info) const {
  const auto type = scalarTypeFor(info.dtype);
  const auto options = at::TensorOptions().dtype(type);
  if (info.end == info.begin) return StoredTensor(at::empty(info.shape, options), info.dtype);
  unsigned char* data = base_ + dataStart_ + info.begin;
  if (reinterpret_cast<uintptr_t>(data) % dtypeSize(info.dtype) != 0) {
    at::Tensor copy = at::empty(info.shape, options);
    std::memcpy(copy.data_ptr(), data, info.end - info.begin);
    return StoredTensor(copy, info.dtype);
  }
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
    order.emplace_back(name, t.array.to(at::kCPU).contiguous());
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second.element_size() > b.second.element_size();
  });
  json header = json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  uint64_t offset = 0;
  for (const auto& [name, t] : order) {
    uint64_t bytes = t.numel() * t.element_size();
    header[name] = {{"dtype", std::string(safetensorsCode(tensors.at(name).dtype))},
                    {"shape", t.sizes().vec()},
                    {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  const auto temp = std::filesystem::path(path.string() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) fail(temp, std::string("cannot write: ") + std::strerror(errno));
    unsigned char length[8];
    uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(n >> (8 * i));
    out.write(reinterpret_cast<const char*>(length), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& [name, t] : order)
      out.write(static_cast<const char*>(t.data_ptr()), static_cast<std::streamsize>(t.numel() * t.element_size()));
    out.flush();
    if (!out) fail(temp, "write failed");
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp);
    fail(path, "cannot rename into place: " + ec.message());
  }
}

}  // namespace core
