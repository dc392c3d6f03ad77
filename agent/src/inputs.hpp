#pragma once
// The media inputs of a claimed attempt.
#include <nlohmann/json.hpp>

#include <string>

namespace agent::inputs {

struct MediaInput {
  std::string field;       // the graph input it is for; for messages and logs
  std::string object_key;  // its key in trevik's storage
  std::string filename;    // the name it is placed under; the graph refers to it by this name
  std::string url;         // where its bytes are fetched from
  bool operator==(const MediaInput&) const = default;
};

// Throws agent::Error naming the missing key or the wrong type.
MediaInput read_media_input(const nlohmann::json& j);

}  // namespace agent::inputs
