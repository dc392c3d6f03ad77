#pragma once
// Graph-editor workflows saved under users' names, one JSON file each in the workflows folder.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerCore/JSONValue.hpp"
#include "ServerCore/StoredDate.hpp"

namespace server {

class WorkflowStore {
 public:
  struct Summary {
    std::string name;
    std::optional<std::string> title;
    Date updated{};
    int64_t nodes = 0;
    friend bool operator==(const Summary&, const Summary&) = default;
  };

  class SaveError : public std::runtime_error {
   public:
    enum class Kind { notAWorkflow, badName };
    static SaveError notAWorkflow(const std::string& detail) { return SaveError(Kind::notAWorkflow, detail); }
    static SaveError badName() { return SaveError(Kind::badName, ""); }
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string description() const { return what(); }

   private:
    SaveError(Kind kind, const std::string& detail);
    Kind kind_;
    std::string detail_;
  };

  explicit WorkflowStore(std::string root) : root_(std::move(root)) {}

  // 1 to 100 user-perceived characters, letters, numbers, space, ".", "_" or "-", no leading ".".
  static bool valid(const std::string& name);
  // Newest first.
  std::vector<Summary> list() const;
  std::optional<JSONValue> get(const std::string& name) const;
  // Throws SaveError, or the file system's or encoder's error.
  void put(const std::string& name, const JSONValue& document) const;
  // False for an invalid name or a missing file; throws when removing fails.
  bool remove(const std::string& name) const;

  const std::string& root() const { return root_; }

 private:
  std::string path(const std::string& name) const { return root_ + "/" + name + ".json"; }
  std::string root_;
};

}  // namespace server
