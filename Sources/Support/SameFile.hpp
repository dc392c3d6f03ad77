#pragma once
// The check every command makes before any work: no file it may write is one of the files it
// reads (a prompt, an image, an audio track, a checkpoint, a dump, a latents file), since writing
// it would destroy the input, and a failed run's clean-up would then remove it. Each command
// builds one list where its options are parsed.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

class FileUse {
 public:
  // An input file; empty paths are skipped.
  FileUse& reads(const std::string& path);
  FileUse& reads(const std::vector<std::string>& paths);
  // Every file under a folder (a reference dump), at any depth; nothing when it is no folder.
  FileUse& readsFolder(const std::string& folder);
  // A file the command may write, and how a message names where it comes from ("--out <dir>").
  FileUse& writes(const std::string& option, const std::string& path);
  // "<option> would overwrite the input <input>" for the first output that is the same file as an
  // input, links resolved (a path that does not exist yet is nobody's file); none when all differ.
  std::optional<std::string> overlap() const;

  const std::vector<std::string>& inputs() const { return inputs_; }

 private:
  std::vector<std::string> inputs_;
  std::vector<std::pair<std::string, std::string>> outputs_;  // option, path
};

}  // namespace support
