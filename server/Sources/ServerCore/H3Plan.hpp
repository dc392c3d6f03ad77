#pragma once
// The planned worker job: the command word, its options, notes for the user, the outputs it
// fills and, for H3 video jobs, refine, references, guide and follow-up.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ServerCore/JSONValue.hpp"

namespace server {

struct H3Plan {
  struct Note {
    std::string node;
    std::string message;
    friend bool operator==(const Note&, const Note&) = default;
  };
  struct Output {
    std::string node;
    std::string subfolder;  // below the run folder; empty for the run folder itself
    std::string kind = "video";  // "images", "audio" or "video"
    friend bool operator==(const Output&, const Output&) = default;
  };
  struct Guide {
    std::string node;
    std::string path;
    int64_t frames = 0;
    bool audio = false;
    friend bool operator==(const Guide&, const Guide&) = default;
  };

  std::string command = "h3";
  std::vector<std::string> args;
  std::vector<Note> notes;
  std::vector<Output> outputs;
  bool refine = false;
  std::string h3;  // the node the job renders and reports against
  std::vector<std::string> references;
  std::optional<Guide> guide;
  std::optional<std::vector<std::string>> followUp;

  // The node class of the rendered node, from the command.
  std::string nodeType() const;

  // The stored form; "guide" and "followUp" are left out when absent.
  JSONValue json() const;
  // Throws JSONError on a missing required key or a value of the wrong kind.
  static H3Plan fromJSON(const JSONValue& value);

  friend bool operator==(const H3Plan&, const H3Plan&) = default;
};

}  // namespace server
