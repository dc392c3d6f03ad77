#pragma once
// Without a token the server is reachable only under its own names. A page of another site can
// point its own domain name at the loopback address and then send same-origin requests, Origin
// and Host alike naming that domain; refusing hosts the server was not started under stops it.
#include <string>
#include <string_view>

#include "VelmoraServer/Router.hpp"

namespace server {

struct HostGuard {
  // A Host value (name or address, with an optional port) that names this server: an IP
  // address, "localhost", or the host the server was started with. No Host at all is fine too.
  static bool allowed(std::string_view host, std::string_view configuredHost);
  static Guard guard(std::string configuredHost);
};

}  // namespace server
