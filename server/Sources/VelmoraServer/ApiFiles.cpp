// Uploads and the model-file routes of the REST family.
#include <filesystem>
#include <fstream>

#include "ServerCore/Unicode.hpp"
#include "ServerCore/Upload.hpp"
#include "Support/Utf8Text.hpp"
#include "Support/Uuid.hpp"
#include "VelmoraServer/ApiRoutes.hpp"
#include "VelmoraServer/Blocking.hpp"

namespace server {
namespace {

using Status = http::status;
using verb = http::verb;

// Character by character (extended grapheme clusters): one whose first code point is a
// Unicode letter or number stays, as do ".", "-" and "_"; every other becomes "_".
std::string cleanName(const std::string& name) {
  std::string out;
  size_t count = 0;
  unicode::forEachGrapheme(support::repairUtf8(name), [&](std::string_view cluster) {
    // The 81st cluster ends the walk, and the rest of the name is dropped. Within the limit, "my
    // song.mp3" becomes "my_song.mp3".
    if (++count > 80) return false;
    size_t offset = 0;
    char32_t first = unicode::decodeNext(cluster, offset);
    // Compares the whole cluster, so a dot carrying a combining mark becomes "_" while a letter
    // keeps its marks.
    bool punctuation = cluster == "." || cluster == "-" || cluster == "_";
    if (punctuation || unicode::isAlphabetic(first) || unicode::hasNumericType(first)) out += cluster;
    else out += '_';
    return true;
  });
  return out;
}

}  // namespace

std::string ApiRoutes::saveUpload(const std::string& name, const std::string& bytes, const Folders& folders) {
  // Keeps the last path component: "a/b.png/" loses its trailing slash, then everything up to the
  // last one left, giving "b.png".
  std::string last = name;
  while (!last.empty() && last.back() == '/') last.pop_back();
  if (size_t slash = last.rfind('/'); slash != std::string::npos) last = last.substr(slash + 1);
  std::string cleaned = cleanName(last);
  // The extension is read from the cleaned name, the one that gets stored. "Song.MP3" gives "mp3";
  // a name without a dot gives an empty extension.
  size_t dot = cleaned.rfind('.');
  std::string extension = dot == std::string::npos ? "" : lowercasedAscii(cleaned.substr(dot + 1));
  bool allowed = Folders::imageExtensions().count(extension) || Folders::audioExtensions().count(extension);
  if (!allowed) throw UploadError("name must end in one of flac, jpeg, jpg, mp3, png, wav, webp");
  // Tested before the sniff, which would otherwise complain about a file that starts with nothing.
  if (bytes.empty()) throw UploadError("the file is empty");
  if (auto problem = Upload::mismatch(extension, bytes)) throw UploadError(cleaned + ": " + *problem);
  // Eight characters of a random UUID keep uploads of the same name apart. The path is relative to
  // the input folder, and the caller hands it to the client in that form.
  std::string stored = "uploads/" + support::toLower(support::uuidV4()).substr(0, 8) + "-" + cleaned;
  std::filesystem::create_directories(folders.input + "/uploads");
  std::ofstream out(folders.input + "/" + stored, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the test that follows covers a failed open, a failed write and
  // a failed flush.
  out.close();
  if (!out) throw UploadError("could not write the file");
  return stored;
}

void ApiRoutes::addFiles(Router& router, const std::string& prefix) {
  router.add(verb::post, prefix + "/files", [this](const Request& request, RequestContext& context) -> Task<Response> {
    std::optional<std::string> contentType;
    if (auto field = request.find(http::field::content_type); field != request.end()) contentType = std::string(field->value());
    // multipartFile returns none for an overlong boundary, and the handler would then take the
    // whole form for the raw file. Refusing here gives the client the real reason.
    if (auto boundary = contentType ? Upload::boundary(*contentType) : std::nullopt;
        boundary && boundary->size() > Upload::kBoundaryLimit) {
      co_return refusal(Status::bad_request, "the multipart boundary has " + std::to_string(boundary->size()) +
                                                 " characters; at most " + std::to_string(Upload::kBoundaryLimit) +
                                                 " are allowed");
    }
    // Like contentType, this lives in the coroutine's frame, which stays in place while the
    // handler waits, so the lambda below may hold references to both.
    auto givenName = context.queryValue("name");
    // Up to 256 MiB to split and write: off the main loop, which serves every other request.
    co_return co_await offLoop([this, &request, &contentType, &givenName]() -> Response {
      auto part = Upload::multipartFile(request.body(), contentType);
      // Without a usable form the body itself is the file, as with curl --data-binary. bytes can
      // refer into part, so part has to outlive it.
      const std::string& bytes = part ? part->data : request.body();
      // The name in the query wins over the one in the form. The fallback "upload" has no
      // extension, so saveUpload answers it with the list of endings it takes.
      std::string name = givenName.value_or(part && part->filename ? *part->filename : "upload");
      try {
        std::string stored = saveUpload(name, bytes, folders_);
        return jsonAnswer(Status::created, JSONValue::object({{"file", stored}, {"bytes", bytes.size()}}));
      } catch (const UploadError& error) {
        // Just UploadError becomes a 400; a file system error from creating the folder isn't
        // caught here.
        return refusal(Status::bad_request, error.what());
      }
    });
  });
}

// The successful answers carry the whole download list, so a client sees the new state without a
// second request.
void ApiRoutes::addModels(Router& router, const std::string& prefix) {
  router.add(verb::get, prefix + "/models", [this](const Request&, RequestContext&) -> Task<Response> {
    co_return jsonAnswer(Status::ok, downloads_.list());
  });
  router.add(verb::post, prefix + "/models/:id", [this](const Request&, RequestContext& context) -> Task<Response> {
    try {
      // start refuses by throwing: unknown becomes 404, and any other refusal is answered as
      // already downloaded.
      downloads_.start(context.params["id"]);
    } catch (Downloads::Refusal refusalKind) {
      if (refusalKind == Downloads::Refusal::unknown) co_return refusal(Status::not_found, "no such model");
      co_return refusal(Status::conflict, "it's already downloaded");
    }
    co_return jsonAnswer(Status::accepted, downloads_.list());
  });
  router.add(verb::delete_, prefix + "/models/:id", [this](const Request&, RequestContext& context) -> Task<Response> {
    const std::string id = context.params["id"];
    // DELETE has two meanings: with file=1 it removes the model's file, otherwise it cancels the
    // download.
    if (context.queryValue("file") == "1") {
      try {
        downloads_.remove(id);
      } catch (Downloads::Refusal refusalKind) {
        if (refusalKind == Downloads::Refusal::unknown) co_return refusal(Status::not_found, "no such model");
        co_return refusal(Status::conflict, "it's downloading: stop it first");
      }
    } else if (!downloads_.cancel(id)) {
      co_return refusal(Status::not_found, "it isn't downloading");
    }
    co_return jsonAnswer(Status::ok, downloads_.list());
  });
}

}  // namespace server
