#pragma once
// The file of an upload: taken out of a multipart/form-data body, and checked against the
// kind of file its extension claims.
#include <optional>
#include <string>
#include <string_view>

namespace server {

struct Upload {
  struct Part {
    std::optional<std::string> filename;
    std::string data;
  };

  // RFC 2046 allows no longer boundary; the route refuses a longer one.
  static constexpr size_t kBoundaryLimit = 70;

  // The boundary of a multipart/form-data content type; none for another type or none given.
  static std::optional<std::string> boundary(const std::string& contentType);
  // The first part with a file name, else the first part; none for a body that is not a
  // usable multipart form (a boundary over the limit among them). Linear in the body.
  static std::optional<Part> multipartFile(std::string_view body, const std::optional<std::string>& contentType);
  // None when the first bytes fit the extension or the extension is not one it knows.
  static std::optional<std::string> mismatch(std::string_view ext, std::string_view bytes);
};

}  // namespace server
