#include "VelmoraServer/HostGuard.hpp"

#include <boost/asio/ip/address.hpp>

#include "Support/Uuid.hpp"

namespace server {
namespace {

// The name of "name:port", "[v6]:port" or a bare name, without brackets.
std::string_view hostName(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

}  // namespace

bool HostGuard::allowed(std::string_view host, std::string_view configuredHost) {
  std::string name = support::toLower(hostName(host));
  // A rebinding page is always reached under a name; an address cannot be rebound.
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(name, notAddress);
  if (!notAddress) return true;
  if (name == "localhost") return true;
  std::string configured = support::toLower(hostName(configuredHost));
  return !configured.empty() && name == configured;
}

Guard HostGuard::guard(std::string configuredHost) {
  return [configuredHost](const Request& request, const RequestContext&) -> std::optional<Response> {
    auto field = request.find(http::field::host);
    if (field == request.end() || allowed(field->value(), configuredHost)) return std::nullopt;
    return refusal(http::status::forbidden, "request for another host refused (Host " + std::string(field->value()) + ")");
  };
}

}  // namespace server
