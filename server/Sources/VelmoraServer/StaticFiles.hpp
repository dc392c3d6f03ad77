#pragma once
// Files of one folder under a URL prefix, tried only when no route took a GET or HEAD. The answer
// carries the headers; the connection streams the opened file (RequestContext::file) from disk.
#include <optional>
#include <string>

#include "VelmoraServer/Router.hpp"

namespace server {

struct StaticFiles {
  // `prefix` is "" for the root; `index` serves index.html for a folder.
  static Middleware middleware(std::string prefix, std::string folder, bool index);
  // The file for the decoded path below the prefix, when it stays inside the folder; throws
  // HttpError 400 for "..", NUL or an absolute path.
  static std::optional<std::string> resolve(const std::string& folder, const std::string& relative, bool index);
  static std::string contentType(const std::string& path);
};

}  // namespace server
