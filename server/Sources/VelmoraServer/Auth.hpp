#pragma once
// The origin guard, the token check (bearer header or login cookie) and the login routes.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "VelmoraServer/Router.hpp"

namespace server {

struct Auth {
  static constexpr const char* kCookie = "velmora_session";

  // Byte comparison that does not stop at the first difference.
  static bool same(std::string_view a, std::string_view b);
  // Lower-case hex HMAC-SHA256 of the token under the key.
  static std::string cookieValue(const std::string& token, const std::string& key);
  // 32 bytes from the system's secure random source.
  static std::string newSessionKey();
  static bool authorized(const Request& request, const std::string& token, const std::string& key);
  static Guard guard(std::string token, std::string key);
};

struct OriginGuard {
  // (scheme, authority) of an Origin value; none without a scheme or a host.
  static std::optional<std::pair<std::string, std::string>> host(std::string_view origin);
  static bool same(const std::pair<std::string, std::string>& origin, std::string candidate);
  static Guard guard();
};

struct Login {
  // Failed logins wait their turn: one is answered per `failedDelay`, whoever sends them.
  static void add(Router& router, std::string token, std::string key,
                  std::chrono::milliseconds failedDelay = std::chrono::seconds(1));
  static std::string sanitizedNext(const std::optional<std::string>& next);
  static Response page(http::status status, const std::string& next, const std::optional<std::string>& error);
  static std::map<std::string, std::string> parseForm(std::string_view body);
};

}  // namespace server
