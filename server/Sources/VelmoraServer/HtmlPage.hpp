#pragma once
// The server's own small pages (the login page, the built-in home page): one style with a light
// and a dark scheme, HTML escaping and the answer that carries a page.
#include <string>
#include <string_view>

#include "VelmoraServer/Http.hpp"

namespace server::html {

// "&", "<", ">" and the double quote as entities.
std::string escape(std::string_view text);
// A whole English document with the shared style; `body` is HTML already.
std::string document(std::string_view title, std::string_view body);
Response answer(http::status status, std::string page);

}  // namespace server::html
