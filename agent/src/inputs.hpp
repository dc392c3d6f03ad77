#pragma once
// The media inputs of a claimed attempt.
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async.hpp"

namespace agent::comfy {
class ComfyClient;
}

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

// png, jpg, jpeg, gif, bmp or webp after the last ".", in any case.
bool is_image(const std::string& filename);
// Set from outside to end a placement under way.
using Stop = std::shared_ptr<const std::atomic<bool>>;

// Fetches every input and puts it where the backend reads it: ComfyUI's images through its
// upload route, everything else into `input_dir`, each streamed to its file as it arrives.
// Every name is checked before anything is fetched; throws agent::Error with the first failure,
// and http::Stopped soon after `stop` is set.
awaitable<void> place(const std::vector<MediaInput>& media, const comfy::ComfyClient& client,
                      const std::filesystem::path& input_dir, Stop stop = nullptr);

}  // namespace agent::inputs
