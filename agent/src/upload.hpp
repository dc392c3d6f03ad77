#pragma once
// Output uploads to presigned storage URLs: where an output's bytes come from, the multipart
// PUT with its retries, the content-type table, and the record a success report carries.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async.hpp"
#include "comfy.hpp"
#include "control.hpp"

namespace agent::upload {

struct Kind {
  const char* kind;          // "image", "video" or "audio"
  const char* content_type;
};
// By the extension after the last ".", in any case; none for files trevik does not keep.
std::optional<Kind> content_type_for(const std::string& filename);
// The value with an object's "url" shown as "<redacted>".
nlohmann::json redact_url(nlohmann::json value);

// An open byte stream of known length; `read` fills up to `size` bytes and answers how many,
// 0 at the end, and throws on a failure.
struct Stream {
  uint64_t length = 0;
  std::function<size_t(char*, size_t)> read;
};

// Where an output's bytes are read: a file in the backend's output folder, or /view.
struct Source {
  struct File {
    std::filesystem::path path;
  };
  struct View {
    comfy::ComfyClient client;
    comfy::OutputFile file;
  };
  std::variant<File, View> from;
  // Blocking; throws "opening {path}" or "GET /view {name} sent no Content-Length".
  Stream open() const;
};

struct PreviewRecord {
  std::string object_key;
  uint64_t bytes = 0;
  uint32_t width = 0, height = 0;
};

struct OutputRecord {
  std::string kind;
  std::string object_key;
  std::string filename;
  std::string content_type;
  uint64_t bytes = 0;
  std::optional<PreviewRecord> preview;
  nlohmann::ordered_json json() const;
};

struct Timing {
  Duration pause = 2s;  // after try n the pause is n times this
  Duration preview_url_limit = 15s;
};

// Blocking multipart PUT, at most 3 tries; throws the last try's error.
void put(const std::string& url, const std::string& name, const std::string& content_type, const Source& source,
         Stream first, const Timing& timing = {});

struct Dropped {};
using Uploaded = std::variant<OutputRecord, Dropped>;

// Makes the output's WebP preview and uploads it; nothing when trevik drops it. Throws agent::Error.
awaitable<std::optional<PreviewRecord>> upload_preview(const control::Reporter& reporter, const std::string& attempt,
                                                       const Source& source, Timing timing = {});

// Opens the source, asks trevik for the URL (patiently), uploads the output and, for images
// and videos, its preview. Throws agent::Error.
awaitable<Uploaded> upload_one(const control::Reporter& reporter, const std::string& attempt, const std::string& name,
                               Kind kind, Source source, Timing timing = {});

}  // namespace agent::upload
