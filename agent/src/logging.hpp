#pragma once
// Structured log events on standard output: time, level, module path, message, name=value
// fields; filtered by SPDLOG_LEVEL ("target=level" directives and bare levels).
#include <spdlog/common.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent {

struct LogFilter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum> targets;
  // The most specific directive whose target is the module path or a "::" prefix of it.
  spdlog::level::level_enum level_for(const std::string& target) const;
  bool enabled(const std::string& target, spdlog::level::level_enum level) const;
};

constexpr const char* kDefaultLogFilter = "info,convex=warn";
constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

// Nullopt for a directive list that does not parse.
std::optional<LogFilter> parse_log_filter(const std::string& text);
// The variable's value or the default, plus the fixed directives of the sync client.
LogFilter log_filter(const std::optional<std::string>& value);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Installs the filter and the standard-output sink (colours only on a terminal).
void install_logging(const LogFilter& filter);
// For tests: every formatted line also goes to the capture.
void capture_logs(std::vector<std::string>* lines);

void log_event(spdlog::level::level_enum level, const std::string& target,
               const std::string& message, const Fields& fields = {});

// A module's logger: target "trevik_agent::<module>".
class Log {
 public:
  explicit Log(std::string module) : target_("trevik_agent::" + std::move(module)) {}
  explicit Log(std::string target, bool) : target_(std::move(target)) {}
  void debug(const std::string& m, const Fields& f = {}) const { log_event(spdlog::level::debug, target_, m, f); }
  void info(const std::string& m, const Fields& f = {}) const { log_event(spdlog::level::info, target_, m, f); }
  void warn(const std::string& m, const Fields& f = {}) const { log_event(spdlog::level::warn, target_, m, f); }
  void error(const std::string& m, const Fields& f = {}) const { log_event(spdlog::level::err, target_, m, f); }

 private:
  std::string target_;
};

}  // namespace agent
