#pragma once
// Our safetensors reader and writer. Reading maps the file privately (copy-on-write, so an
// in-place op never writes the file) and gives zero-copy tensors whose pages stay unread until
// used. Every header field is checked against the file: a bad file is a SafeTensorsError naming
// it, never a read outside the mapping.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/SafeTensorsHeader.hpp"
#include "VelmoraCore/StoredTensor.hpp"

namespace core {

class SafeTensorsFile {
 public:
  // Maps the file and checks its header; reads no tensor data.
  static std::shared_ptr<SafeTensorsFile> open(const std::filesystem::path& path);
  ~SafeTensorsFile();
  SafeTensorsFile(const SafeTensorsFile&) = delete;
  SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // In ascending name order.
  const std::vector<SafeTensorInfo>& tensors() const { return tensors_; }
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  // A tensor viewing the mapping (it keeps the mapping alive); copied only when its data is
  // not aligned for its element type.
  StoredTensor tensor(const SafeTensorInfo& info) const;
  // Every tensor by name.
  std::map<std::string, StoredTensor> loadAll() const;

 private:
  SafeTensorsFile() = default;
  std::filesystem::path path_;
  std::vector<SafeTensorInfo> tensors_;
  std::map<std::string, std::string> metadata_;
  unsigned char* base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t dataStart_ = 0;
  std::weak_ptr<SafeTensorsFile> self_;
};

struct SafeTensors {
  std::map<std::string, StoredTensor> tensors;
  std::map<std::string, std::string> metadata;
};

// Reads every tensor (zero-copy) and the metadata map.
SafeTensors loadSafeTensors(const std::filesystem::path& path);

// Writes a safetensors file atomically (support::AtomicFile): a failure, or a cancel before the
// rename, keeps the earlier file whole; a write failure is support::WriteError naming the path
// and the reason. Tensors are laid out by descending element size, then name, so that every
// tensor's data is aligned.
void saveSafeTensors(const std::filesystem::path& path,
                     const std::map<std::string, StoredTensor>& tensors,
                     const std::map<std::string, std::string>& metadata = {});

}  // namespace core
