/*
 * Turns a worker's log line into a progress event by matching its opening words. consume tries the
 * start lines first, then the counters, then the closing lines, and the first match wins. It keeps
 * no state between lines, so a repeated line gives a repeated event.
 */
#include "ServerCore/RenderLog.hpp"

#include "ServerCore/Unicode.hpp"
#include "Support/NumberText.hpp"

namespace server {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::pair<int64_t, int64_t>> RenderLog::step(std::string_view line, std::string_view prefix) {
  if (!startsWith(line, prefix)) return std::nullopt;
  auto rest = line.substr(prefix.size());
  // The counter ends at the first space, so "step 3/20 1.2s" yields the token "3/20" and the
  // pieces "3" and "20".
  auto token = rest.substr(0, rest.find(' '));
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= token.size()) {
    auto slash = token.find('/', start);
    if (slash == std::string_view::npos) slash = token.size();
    // Empty pieces are dropped, so the count below sees only text between slashes; "3/20/1" has
    // three pieces and is refused.
    if (slash > start) pieces.push_back(token.substr(start, slash - start));
    start = slash + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  auto digitsOnly = [](std::string_view piece) {
    // One leading sign is allowed, but a sign alone is not a number.
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) piece.remove_prefix(1);
    if (piece.empty()) return false;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!digitsOnly(pieces[0]) || !digitsOnly(pieces[1])) return std::nullopt;
  auto i = support::parseInt(pieces[0]), n = support::parseInt(pieces[1]);
  if (!i || !n) return std::nullopt;
  return std::pair{*i, *n};
}

std::vector<RenderLog::Event> RenderLog::consume(std::string_view line) const {
  // The trimmed string needs a name of its own, because t is a view into it.
  auto trimmed = unicode::trimHorizontalSpace(line);
  std::string_view t = trimmed;
  if (startsWith(t, "h3: ") || startsWith(t, "text encoder: ")) return {Event::executing(plan_.h3)};
  if (plan_.command == "interpolate") {
    if (startsWith(t, "loaded FILM")) return {Event::executing(plan_.h3)};
    if (startsWith(t, "wrote ")) return {Event::done()};
  }
  for (auto prefix : {"step ", "refine step ", "frame ", "progress "}) {
    if (auto counter = step(t, prefix)) return {Event::progress(plan_.h3, counter->first, counter->second)};
  }
  for (auto prefix : {"done in ", "ideogram4: ", "zimage: ", "moss-image: ", "krea2: ", "music3: ", "qwen-image: ",
                      "pan2: ", "h3-image: "}) {
    if (startsWith(t, prefix)) return {Event::done()};
  }
  return {};
}

}  // namespace server
