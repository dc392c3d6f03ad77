/*
 * Serves files from disk as a fallback behind the router. The middleware lets the rest of the
 * chain answer first and steps in only for a request still marked unrouted; resolve() then maps
 * the URL path to a file inside the folder, and contentType() names its type. Whenever no file can
 * be served, the inner answer goes back unchanged, except that resolve() throws a 400 for a path
 * it refuses outright.
 */
#include "VelmoraServer/StaticFiles.hpp"
#include "Support/Text.hpp"

#include <filesystem>


namespace server {
namespace fs = std::filesystem;

std::optional<std::string> StaticFiles::resolve(const std::string& folder, const std::string& relative,
                                                bool index) {
  // The test is on the raw text, so a name such as "a..b" is refused too.
  if (relative.find("..") != std::string::npos || relative.find('\0') != std::string::npos) {
    throw HttpError(http::status::bad_request, emptyAnswer(http::status::bad_request));
  }
  // Leading slashes have to go: joining a base with an absolute path would discard the base.
  std::string trimmed = relative;
  while (!trimmed.empty() && trimmed[0] == '/') trimmed.erase(0, 1);
  std::error_code error;
  fs::path base = fs::weakly_canonical(folder, error);
  if (error) return std::nullopt;
  fs::path candidate = fs::weakly_canonical(base / fs::path(trimmed), error);
  if (error) return std::nullopt;
  // The canonical file must still lie inside the folder (links included).
  auto [end, rest] = std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
  // The comparison goes by path component, so with base /srv/input the file /srv/input2/a does not
  // count as inside, as a plain text prefix would have it.
  if (end != base.end()) return std::nullopt;
  if (fs::is_directory(candidate, error)) {
    if (!index) return std::nullopt;
    candidate /= "index.html";
  }
  if (!fs::is_regular_file(candidate, error)) return std::nullopt;
  return candidate.string();
}

std::string StaticFiles::contentType(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".webp", "image/webp"}, {".gif", "image/gif"}, {".svg", "image/svg+xml"},
      {".mp4", "video/mp4"}, {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"}, {".txt", "text/plain; charset=utf-8"}, {".log", "text/plain; charset=utf-8"},
      {".ico", "image/x-icon"}};
  // The extension is lowercased first, so "A.PNG" is found as ".png".
  auto found = types.find(support::toLower(fs::path(path).extension().string()));
  return found == types.end() ? "application/octet-stream" : found->second;
}

Middleware StaticFiles::middleware(std::string prefix, std::string folder, bool index) {
  return [prefix, folder, index](const Request& request, RequestContext& context,
                                 const Handler& next) -> Task<Response> {
    Response inner = co_await next(request, context);
    bool readable = request.method() == http::verb::get || request.method() == http::verb::head;
    if (!context.unrouted || !readable) co_return inner;
    const std::string& path = context.path;
    // The prefix must end at a slash or at the end of the path: "/input" takes "/input/a.png" but
    // not "/inputs".
    if (!prefix.empty() && !(path == prefix || path.starts_with(prefix + "/"))) co_return inner;
    auto file = resolve(folder, path.substr(prefix.size()), index);
    if (!file) co_return inner;
    // Sent from disk by the connection; a HEAD needs only the size.
    auto body = std::make_shared<http::file_body::value_type>();
    boost::system::error_code error;
    body->open(file->c_str(), boost::beast::file_mode::scan, error);
    if (error) co_return inner;
    // Marks the request as answered, so another of these middlewares further out leaves this
    // response alone.
    context.unrouted = false;
    Response response(http::status::ok, request.version());
    response.set(http::field::content_type, contentType(*file));
    // The response object has no body of its own, so the length must be set from the file.
    response.content_length(body->size());
    if (request.method() != http::verb::head) context.file = std::move(body);
    co_return response;
  };
}

}  // namespace server
