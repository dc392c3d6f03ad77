/*
 * Lets a request through on a token or a session cookie, turns away cross-origin requests, and
 * serves the form that trades the token for the cookie. A guard returns nothing to let a request
 * pass, or the response that ends it. No table of sessions is kept: the cookie is an HMAC of the
 * token, which the login handler and the guard each compute for themselves, so both must be given
 * the same token and key. A new token or key therefore ends earlier sessions.
 */
#include "VelmoraServer/Auth.hpp"
#include "VelmoraServer/HtmlPage.hpp"
#include "Support/HexText.hpp"
#include "Support/Text.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace server {
namespace {

// Pieces are split at ';' and the name must match exactly; the first match wins. Only the first
// '=' separates, so "a=1; velmora_session=x=y" gives "x=y". The loop goes on past a Cookie field
// without the name, as a request may carry several.
std::optional<std::string> cookie(const Request& request, std::string_view name) {
  for (const auto& field : request) {
    if (field.name() != http::field::cookie) continue;
    std::string_view header = field.value();
    while (!header.empty()) {
      size_t end = header.find(';');
      std::string_view piece = header.substr(0, end);
      // The npos case needs its own branch: npos + 1 wraps to 0, which would hand back the whole
      // header and loop forever.
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      size_t equals = piece.find('=');
      if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
        return std::string(piece.substr(equals + 1));
      }
    }
  }
  return std::nullopt;
}

// A login cookie lasts 2592000 seconds, 30 days, and clearing sends Max-Age=0, which makes the
// browser drop it. Path must stay the same in both cases, or the clearing cookie would not replace
// the login one. HttpOnly hides the value from page scripts.
std::string sessionCookie(const std::string& value, bool clear, bool secure) {
  std::string text = std::string(Auth::kCookie) + "=" + value + "; Max-Age=" + (clear ? "0" : "2592000") +
                     "; Path=/; HttpOnly; SameSite=Lax";
  if (secure) text += "; Secure";
  return text;
}

// Failed logins are answered one delay apart across all clients, so guesses sent in parallel
// go no faster than guesses sent one after the other.
class FailurePacer {
 public:
  explicit FailurePacer(std::chrono::milliseconds delay) : delay_(delay) {}
  // When the next failure may be answered; each call books the slot after the last one.
  std::chrono::steady_clock::time_point nextSlot() {
    std::lock_guard guard(lock_);
    // With a delay of 1 s, three failures at second 10 get slots 11, 12 and 13. After a quiet
    // spell max picks the current time, so a failure at second 20 gets 21 and no unused slots are
    // saved up.
    next_ = std::max(next_, std::chrono::steady_clock::now()) + delay_;
    return next_;
  }

 private:
  std::mutex lock_;
  std::chrono::milliseconds delay_;
  std::chrono::steady_clock::time_point next_{};
};

// A 303 makes the browser fetch the location with GET, even when it answers a POST, so the login
// form is not sent again.
Response seeOther(const std::string& location) {
  Response response = emptyAnswer(http::status::see_other);
  response.set(http::field::location, location);
  return response;
}

}  // namespace

// The XOR of each byte pair is gathered with OR, so the result stays 0 only if every pair matches.
// The size check must come first, since the loop indexes b by a's length.
bool Auth::same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// Sizes are passed explicitly because the key is raw bytes that may include zeros. SHA-256 writes
// 32 bytes, so the result is 64 hex digits.
std::string Auth::cookieValue(const std::string& token, const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(token.data()),
       token.size(), digest, &length);
  return support::hexText(digest, length);
}

std::string Auth::newSessionKey() {
  std::string key(32, '\0');
  // RAND_bytes reports success with 1 alone; on other results the buffer must not be used as a
  // key, so the caller gets an exception.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32) != 1) {
    throw std::runtime_error("no secure random source for the session key");
  }
  return key;
}

namespace {
// A header that does not match is no refusal by itself: the cookie is still tried. The whole
// header value is compared, so "Bearer " must be spelled exactly like that.
bool bearerOrSession(const Request& request, const std::string& bearer, const std::string& session) {
  if (auto header = request.find(http::field::authorization); header != request.end()) {
    if (Auth::same(header->value(), bearer)) return true;
  }
  auto value = cookie(request, Auth::kCookie);
  return value && Auth::same(*value, session);
}
}  // namespace

bool Auth::authorized(const Request& request, const std::string& token, const std::string& key) {
  return bearerOrSession(request, "Bearer " + token, cookieValue(token, key));
}

Guard Auth::guard(std::string token, std::string key) {
  // Both expected values are computed once here and captured by value, so a request costs no HMAC,
  // unlike in authorized.
  std::string bearer = "Bearer " + token, session = cookieValue(token, key);
  return [bearer, session](const Request& request, const RequestContext& context) -> std::optional<Response> {
    // The login and logout paths must stay open, or the redirect below would lead to a page that
    // redirects to itself.
    if (context.rawPath == "/login" || context.rawPath == "/logout" || bearerOrSession(request, bearer, session)) {
      return std::nullopt;
    }
    auto accept = request.find(http::field::accept);
    // A GET that accepts text/html is taken for a browser opening a page and is sent to the form;
    // other requests get a plain 401.
    if (request.method() == http::verb::get && accept != request.end() &&
        accept->value().find("text/html") != std::string_view::npos) {
      // The target is encoded so that its own '?' and '&' stay inside the next value, which brings
      // the user back after login.
      return seeOther("/login?next=" + percentEncode(request.target(), ""));
    }
    return refusal(http::status::unauthorized, "log in first (or send Authorization: Bearer <token>)");
  };
}

std::optional<std::pair<std::string, std::string>> OriginGuard::host(std::string_view origin) {
  size_t colon = origin.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = support::toLower(origin.substr(0, colon));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = origin.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part, so an earlier one cannot be mistaken for the start of the
  // host.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view hostPart = rest, port;
  // An IPv6 address has colons of its own, so its port is looked for only after the bracket:
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostPart = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else if (size_t mark = rest.rfind(':'); mark != std::string_view::npos) {
    hostPart = rest.substr(0, mark);
    port = rest.substr(mark + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (hostPart.empty() || hostPart == "[]") return std::nullopt;
  std::string authority(hostPart);
  // A bare host that still holds a colon gets brackets, so the port's colon stays distinct:
  // "fe80::1" with port "80" becomes "[fe80::1]:80".
  if (authority.find(':') != std::string::npos && !authority.starts_with('[')) authority = "[" + authority + "]";
  if (!port.empty()) authority += ":" + std::string(port);
  return std::make_pair(scheme, support::toLower(authority));
}

// The candidate comes from a Host header and has no scheme, so the origin's scheme decides which
// default port is dropped on both sides. For an https origin "example.com" equals
// "example.com:443", but not "example.com:80".
bool OriginGuard::same(const std::pair<std::string, std::string>& origin, std::string candidate) {
  std::string defaultPort = origin.first == "https" ? ":443" : ":80";
  auto strip = [&](std::string text) {
    if (text.size() >= defaultPort.size() && text.ends_with(defaultPort)) text.resize(text.size() - defaultPort.size());
    return text;
  };
  return strip(support::toLower(candidate)) == strip(origin.second);
}

Guard OriginGuard::guard() {
  return [](const Request& request, const RequestContext&) -> std::optional<Response> {
    auto originField = request.find(http::field::origin);
    // Requests without an Origin header pass; command line clients usually send none.
    if (originField == request.end()) return std::nullopt;
    std::string origin(originField->value());
    if (auto parsed = host(origin)) {
      // A proxy may replace Host and keep the outer name in X-Forwarded-Host, so a match with
      // either is enough.
      for (auto field : {request.find(http::field::host), request.find("X-Forwarded-Host")}) {
        if (field != request.end() && same(*parsed, std::string(field->value()))) return std::nullopt;
      }
    }
    return refusal(http::status::forbidden, "cross-site request refused (Origin " + origin + ")");
  };
}

// Keeps a path such as "/queue?x=1" and turns the rest into "/". Browsers read "//host" as another
// site and a backslash as a slash, so both would lead away from this server.
std::string Login::sanitizedNext(const std::optional<std::string>& next) {
  if (!next || !next->starts_with('/') || next->starts_with("//") || next->find('\\') != std::string::npos) return "/";
  // The bytes are read as unsigned; with a signed char, UTF-8 bytes would be negative and count as
  // control characters.
  for (unsigned char c : *next) {
    if (c < 0x20 || c == 0x7f) return "/";
  }
  return *next;
}

// The hidden field carries next through the POST, so it survives a failed attempt. Both texts are
// escaped for HTML, but next is not checked here: callers pass it through sanitizedNext first.
Response Login::page(http::status status, const std::string& next, const std::optional<std::string>& error) {
  std::string body =
      "<form method=\"POST\" action=\"/login\">\n<h1>velmora</h1>\n"
      "<label for=\"token\">Server token</label>\n"
      "<input type=\"password\" id=\"token\" name=\"token\" autocomplete=\"current-password\" autofocus required>\n"
      "<input type=\"hidden\" name=\"next\" value=\"" + html::escape(next) + "\">\n";
  if (error) body += "<p class=\"error\">" + html::escape(*error) + "</p>\n";
  body += "<button type=\"submit\">Log in</button>\n</form>\n";
  return html::answer(status, html::document("velmora · log in", body));
}

// "a=1&a=2&&b" gives a = "2" and b = "": the last duplicate wins, empty pieces are skipped and a
// name without '=' has an empty value. Text that percentDecode rejects is kept as it was sent.
std::map<std::string, std::string> Login::parseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    size_t end = body.find('&');
    std::string_view piece = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (piece.empty()) continue;
    size_t equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    if (name.empty()) continue;
    fields[percentDecode(name, true).value_or(std::string(name))] =
        percentDecode(value, true).value_or(std::string(value));
  }
  return fields;
}

void Login::add(Router& router, std::string token, std::string key, std::chrono::milliseconds failedDelay) {
  // The handler holds the pacer by shared pointer because its mutex makes it uncopyable; copies of
  // the handler thus keep one common schedule.
  auto pacer = std::make_shared<FailurePacer>(failedDelay);
  router.add(http::verb::get, "/login", [](const Request&, RequestContext& context) -> Task<Response> {
    co_return page(http::status::ok, sanitizedNext(context.queryValue("next")), std::nullopt);
  });
  router.add(http::verb::post, "/login", [token, key, pacer](const Request& request, RequestContext&) -> Task<Response> {
    // The limit is tested before parsing: 65536 bytes are still accepted, one more gives 413.
    if (request.body().size() > 65536) co_return emptyAnswer(http::status::payload_too_large);
    auto form = parseForm(request.body());
    auto nextField = form.find("next");
    // The hidden field comes back from the client, so it is checked again although the form was
    // filled with a checked value.
    std::string next = sanitizedNext(nextField == form.end() ? std::nullopt : std::optional(nextField->second));
    auto given = form.find("token");
    if (given != form.end() && Auth::same(given->second, token)) {
      Response response = seeOther(next);
      auto proto = request.find("X-Forwarded-Proto");
      // Browsers do not send a Secure cookie over plain http, so the flag is set only when a proxy
      // reports https; otherwise the login would not stick.
      bool secure = proto != request.end() && proto->value() == "https";
      response.set(http::field::set_cookie, sessionCookie(Auth::cookieValue(token, key), false, secure));
      co_return response;
    }
    // The timer suspends this coroutine without blocking its thread, so other requests go on while
    // a failure waits.
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, pacer->nextSlot());
    boost::system::error_code ignored;
    // With redirect_error a failed wait sets the code instead of throwing, and the 401 page is
    // still sent.
    co_await wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    co_return page(http::status::unauthorized, next, "That token is wrong.");
  });
  router.add(http::verb::get, "/logout", [](const Request&, RequestContext&) -> Task<Response> {
    Response response = seeOther("/login");
    response.set(http::field::set_cookie, sessionCookie("", true, false));
    co_return response;
  });
}

}  // namespace server
