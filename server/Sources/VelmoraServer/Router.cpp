/*
 * A request passes the guards once, then a chain of middlewares, then the first route whose method
 * and segments match. The context carries the results along: the split target, the decoded
 * parameters, and flags for an admitted head and an unmatched path. Exceptions unwind through the
 * whole chain and become answers only in the outermost call, so a middleware sees them as
 * exceptions and not as responses.
 */
#include "VelmoraServer/Router.hpp"

namespace server {

std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Empty pieces are dropped, so "/a//b/" and "a/b" both give a and b.
    if (end > start) segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

void Router::add(http::verb method, const std::string& pattern, Handler handler) {
  routes_.push_back({method, pathSegments(pattern), std::move(handler)});
}

RequestContext Router::contextFor(const Request& request) {
  RequestContext context;
  std::string_view target = request.target();
  size_t mark = target.find('?');
  context.rawPath = std::string(target.substr(0, mark));
  // A path that does not decode is kept as it came.
  context.path = percentDecode(context.rawPath).value_or(context.rawPath);
  if (mark != std::string_view::npos) context.query = parseQuery(target.substr(mark + 1));
  return context;
}

std::optional<Response> Router::admit(const Request& head, const RequestContext& context) const {
  for (const auto& guard : guards_) {
    if (auto refused = guard(head, context)) return refused;
  }
  return std::nullopt;
}

Task<Response> Router::handle(const Request& request, RequestContext& context) const {
  if (!context.admitted) {
    if (auto refused = admit(request, context)) co_return std::move(*refused);
    // Marks the head so that a later handle() with the same context skips the guards.
    context.admitted = true;
  }
  Response response;
  try {
    response = co_await run(0, request, context);
  } catch (HttpError& error) {
    response = std::move(error.response);
  } catch (const std::exception&) {
    response = emptyAnswer(http::status::internal_server_error);
  }
  co_return response;
}

Task<Response> Router::run(size_t layer, const Request& request, RequestContext& context) const {
  if (layer == middlewares_.size()) co_return co_await dispatch(request, context);
  // With two middlewares, layer 0 calls next for layer 1, whose next reaches layer 2 and so
  // dispatch. A middleware that does not call next answers in place of everything behind it.
  Handler next = [this, layer](const Request& inner, RequestContext& innerContext) {
    return run(layer + 1, inner, innerContext);
  };
  co_return co_await middlewares_[layer](request, context, next);
}

Task<Response> Router::dispatch(const Request& request, RequestContext& context) const {
  // Splitting before decoding keeps an encoded slash inside its segment: "a%2Fb" is one segment
  // and arrives as the parameter "a/b".
  auto segments = pathSegments(context.rawPath);
  // A HEAD is answered by its GET route.
  http::verb method = request.method() == http::verb::head ? http::verb::get : request.method();
  for (const auto& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const auto& want = route.segments[i];
      if (!want.empty() && want[0] == ':') {
        params[want.substr(1)] = percentDecode(segments[i]).value_or(segments[i]);
      } else {
        match = want == segments[i];
      }
    }
    if (!match) continue;
    // Set on a full match only, so a route that fails halfway leaves no parameters behind.
    context.params = std::move(params);
    co_return co_await route.handler(request, context);
  }
  context.unrouted = true;
  co_return emptyAnswer(http::status::not_found);
}

}  // namespace server
