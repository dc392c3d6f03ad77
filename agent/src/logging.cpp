/*
 * Filters log events by target and level, formats each as one line and hands it to spdlog and,
 * when set, to a capture list. A directive text is parsed into a LogFilter, which
 * install_logging() puts in place; log_event() then asks it about each event. One mutex guards the
 * filter, the installed flag and the capture pointer, and is held while a line is written, so
 * lines from several threads keep one order.
 */
#include "logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace agent {
namespace {

std::mutex g_lock;
LogFilter g_filter;
bool g_installed = false;
// Not owned: the list must live until capture_logs() is called with null or another list.
std::vector<std::string>* g_capture = nullptr;

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Ignores case. A word outside these six is no level, so as a bare directive it is tried as a
// target name.
std::optional<spdlog::level::level_enum> parse_level(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "trace") return spdlog::level::trace;
  if (text == "debug") return spdlog::level::debug;
  if (text == "info") return spdlog::level::info;
  if (text == "warn") return spdlog::level::warn;
  if (text == "error") return spdlog::level::err;
  if (text == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(const std::string& t) {
  if (t.empty()) return false;
  for (unsigned char c : t)
    if (!(std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  return true;
}

// Names are padded to five characters so that the targets line up.
const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

// Line breaks and other control characters written out, so no text can start a log line of its own.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(const std::string& target) const {
  const std::string* best = nullptr;
  for (auto& [name, level] : targets) {
    // The "::" after the name stops a target from matching on part of a word: "convex" covers
    // "convex::ws" but not "convexity". Among the matches the longest name wins.
    bool match = target == name ||
                 (target.size() > name.size() && target.compare(0, name.size(), name) == 0 &&
                  target.compare(name.size(), 2, "::") == 0);
    if (match && (!best || name.size() > best->size())) best = &name;
  }
  return best ? targets.at(*best) : fallback;
}

bool LogFilter::enabled(const std::string& target, spdlog::level::level_enum level) const {
  auto min = level_for(target);
  // "off" is the highest level in spdlog's order, so it is tested by itself; the comparison alone
  // would let an event of that level through.
  return min != spdlog::level::off && level >= min;
}

std::optional<LogFilter> parse_log_filter(const std::string& text) {
  LogFilter filter;
  // Applies when the list has no bare level: naming only targets leaves everything else at errors.
  filter.fallback = spdlog::level::err;
  size_t start = 0;
  // The "<=" admits the empty part after a trailing comma, which is skipped. "info,convex=warn"
  // gives the fallback info and one target, convex at warn; a later directive for the same name
  // replaces an earlier one.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string part = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos) {
        if (auto level = parse_level(part)) filter.fallback = *level;
        else if (valid_target(part)) filter.targets[part] = spdlog::level::trace;
        else return std::nullopt;
      } else {
        auto target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.targets[target] = *level;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return filter;
}

LogFilter log_filter(const std::optional<std::string>& value) {
  std::optional<LogFilter> parsed;
  if (value && !trim(*value).empty()) parsed = parse_log_filter(trim(*value));
  // A value that doesn't parse is dropped as a whole. The default text must itself parse, since
  // the result is used below without a check.
  if (!parsed) parsed = parse_log_filter(kDefaultLogFilter);
  // Written after parsing, so these override what the variable says for the same names. With
  // "trace", "convex::client" still stays at warn.
  parsed->targets["convex::ws"] = spdlog::level::info;
  parsed->targets["convex::client"] = spdlog::level::warn;
  parsed->targets["convex::request"] = spdlog::level::warn;
  parsed->targets["beast::protocol"] = spdlog::level::debug;
  parsed->targets["beast::frame"] = spdlog::level::debug;
  parsed->targets["beast::codec"] = spdlog::level::debug;
  return *parsed;
}

void install_logging(const LogFilter& filter) {
  std::lock_guard lock(g_lock);
  g_filter = filter;
  // A later call changes just the filter, because spdlog refuses a second logger with the same
  // name.
  if (g_installed) return;
  g_installed = true;
  // Colours follow spdlog's automatic mode: only when standard output is a terminal.
  auto logger = spdlog::stdout_color_mt("trevik");
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%v%$", spdlog::pattern_time_type::utc);
  // The logger lets everything through, which leaves g_filter as the one place that decides.
  // Flushing at trace writes each line out at once.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

void capture_logs(std::vector<std::string>* lines) {
  std::lock_guard lock(g_lock);
  g_capture = lines;
  // Opens the filter so that tests see low levels too. Passing null ends the capture but leaves
  // this filter in place.
  if (lines) g_filter = log_filter(std::string("trace"));
}

void log_event(spdlog::level::level_enum level, const std::string& target,
               const std::string& message, const Fields& fields) {
  std::lock_guard lock(g_lock);
  if (!g_filter.enabled(target, level)) return;
  std::string line = std::string(level_name(level)) + " " + target + ": " + escaped(message);
  for (auto& [name, value] : fields) line += " " + name + "=" + escaped(value);
  if (g_capture) g_capture->push_back(line);
  // The finished line is passed as plain text, so braces in it are not read as format fields. A
  // capture works without an installed logger.
  if (g_installed) spdlog::default_logger_raw()->log(level, line);
}

}  // namespace agent
