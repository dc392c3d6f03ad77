#pragma once
// Routes by method and path pattern (":name" segments), behind middlewares that run outermost
// first. An unmatched request gets the router's own 404, which static files may replace.
#include <string>
#include <vector>

#include "VelmoraServer/Http.hpp"

namespace server {

using Middleware = std::function<Task<Response>(const Request&, RequestContext&, const Handler& next)>;
// Judges a request by its head alone, so that a refusal needs no body: an answer refuses the
// request, none lets it pass. Guards hold only fixed values and may run on any thread.
using Guard = std::function<std::optional<Response>(const Request& head, const RequestContext&)>;

class Router {
 public:
  void add(http::verb method, const std::string& pattern, Handler handler);
  void use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }
  // Guards run before every middleware, in the order they were added.
  void guard(Guard guard) { guards_.push_back(std::move(guard)); }
  // The first guard's refusal of a request head, if any.
  std::optional<Response> admit(const Request& head, const RequestContext& context) const;
  // Runs the guards (unless the head was already admitted), the middlewares and the matching
  // route; errors become their answers.
  Task<Response> handle(const Request& request, RequestContext& context) const;
  static RequestContext contextFor(const Request& request);

 private:
  struct Route {
    http::verb method;
    std::vector<std::string> segments;
    Handler handler;
  };
  Task<Response> dispatch(const Request& request, RequestContext& context) const;
  Task<Response> run(size_t layer, const Request& request, RequestContext& context) const;

  std::vector<Route> routes_;
  std::vector<Guard> guards_;
  std::vector<Middleware> middlewares_;
};

std::vector<std::string> pathSegments(std::string_view path);

}  // namespace server
