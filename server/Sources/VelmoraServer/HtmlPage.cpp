/*
 * Produces complete HTML pages as strings and wraps them in a response. A caller builds a body,
 * passing plain values through escape(), hands it to document() for the head and style, and gives
 * the finished page to answer().
 */
#include "VelmoraServer/HtmlPage.hpp"

namespace server::html {

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again.
// Escaping the same text twice does change it: "a&b" becomes "a&amp;b", then "a&amp;amp;b". Single
// quotes pass through, so a value placed in an attribute needs double quotes around it.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string document(std::string_view title, std::string_view body) {
  // The title is escaped here but the body is appended untouched, so callers must escape plain
  // values before they put them into the body.
  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" + escape(title) + "</title>\n<style>\n"
      ":root{--paper:#f4f1ea;--ink:#161514;--muted:#6d6a64;--accent:#e8542f;--danger:#c0392b;color-scheme:light dark}\n"
      "@media (prefers-color-scheme: dark){:root{--paper:#161514;--ink:#f4f1ea;--muted:#9a968f}}\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:var(--paper);color:var(--ink);font:15px ui-monospace,Menlo,Consolas,monospace}\n"
      "form{width:100%;max-width:360px;padding:24px;box-sizing:border-box}\n"
      "main{width:100%;max-width:640px;padding:24px;box-sizing:border-box}\n"
      "h1,h2,label,button{text-transform:uppercase}\nh1,h2{font-size:15px;letter-spacing:.2em}\n"
      "h2{color:var(--muted);margin-top:24px}\n"
      "label{display:block;color:var(--muted);margin-bottom:8px}\n"
      "input{width:100%;box-sizing:border-box;padding:10px;font:inherit;color:inherit;background:transparent;"
      "border:1px solid var(--muted)}\n"
      "button{margin-top:16px;width:100%;padding:10px;font:inherit;border:0;background:var(--accent);color:#fff}\n"
      "a{color:var(--accent)}\n.muted{color:var(--muted)}\n.error{color:var(--danger)}\n"
      "dl{display:grid;grid-template-columns:max-content 1fr;gap:4px 16px}\ndt{color:var(--muted)}\n"
      "dd{margin:0;overflow-wrap:anywhere}\nul{list-style:none;padding:0}\nli{margin:4px 0}\n"
      "</style>\n</head>\n<body>\n";
  page += body;
  page += "</body>\n</html>\n";
  return page;
}

Response answer(http::status status, std::string page) {
  Response response(status, 11);
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.body() = std::move(page);
  // Derives Content-Length from the body, so it has to come after the body is set.
  response.prepare_payload();
  return response;
}

}  // namespace server::html
