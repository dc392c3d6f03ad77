/*
 * Builds the server's HTML start page from a snapshot of facts and puts it where routing found
 * nothing. The section helpers each return a finished HTML fragment, page() joins them, and
 * html::document wraps the result. middleware() runs the inner handler first and replaces its
 * answer only for an unrouted GET or HEAD of "/".
 */
#include "VelmoraServer/HomePage.hpp"

#include "VelmoraServer/GraphRoutes.hpp"
#include "VelmoraServer/HtmlPage.hpp"

namespace server {
namespace {

std::string jobs(size_t count) { return std::to_string(count) + (count == 1 ? " job" : " jobs"); }

std::string queueSection(const HomePage::Facts& facts) {
  // The job being rendered is listed apart from the waiting ones: three waiting plus one in
  // progress reads "3 jobs waiting, 1 rendering".
  std::string length = jobs(facts.waiting) + " waiting" + (facts.rendering ? ", 1 rendering" : "");
  std::string text = "<dl id=\"queue\">\n<dt>state</dt><dd>" + std::string(facts.paused ? "paused" : "running") +
                     "</dd>\n<dt>length</dt><dd>" + length + "</dd>\n</dl>\n";
  if (facts.paused) text += "<p class=\"muted\">No job starts until <code>POST /api/queue/start</code>.</p>\n";
  return text;
}

std::string foldersSection(const HomePage::Facts& facts) {
  std::string text = "<dl id=\"folders\">\n";
  for (const auto& [label, path] : facts.folders) {
    text += "<dt>" + html::escape(label) + "</dt><dd>" + html::escape(path) + "</dd>\n";
  }
  return text + "</dl>\n";
}

// Route texts go in unescaped, unlike the folder values, so each listing entry has to be valid
// HTML text as it stands.
std::string routesSection() {
  std::string text = "<ul id=\"routes\">\n";
  for (const auto& route : GraphRoutes::listing()) {
    text += std::string("<li><code>") + route.method + " " + route.path + "</code> <span class=\"muted\">" +
            route.what + "</span></li>\n";
  }
  return text + "</ul>\n";
}

}  // namespace

Response HomePage::page(const Facts& facts) {
  std::string body = "<main>\n<h1>velmora-server</h1>\n<p class=\"muted\">version " + html::escape(facts.version) +
                     "</p>\n<h2>Queue</h2>\n" + queueSection(facts) + "<h2>Folders</h2>\n" + foldersSection(facts) +
                     "<h2>Graph API</h2>\n" + routesSection();
  if (facts.token) body += "<p><a href=\"/login\">Log in</a> with the server token</p>\n";
  body += "</main>\n";
  return html::answer(http::status::ok, html::document("velmora-server", body));
}

Middleware HomePage::middleware(std::function<Facts()> facts) {
  return [facts = std::move(facts)](const Request& request, RequestContext& context,
                                    const Handler& next) -> Task<Response> {
    // Routing has to finish first, because context.unrouted is only meaningful afterwards.
    Response inner = co_await next(request, context);
    bool readable = request.method() == http::verb::get || request.method() == http::verb::head;
    if (!context.unrouted || !readable || context.path != "/") co_return inner;
    // The request now has a real answer, so layers further out must not treat it as not found.
    context.unrouted = false;
    co_return page(facts());
  };
}

}  // namespace server
