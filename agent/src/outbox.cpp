#include "outbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Support/AtomicFile.hpp"
#include "Support/Uuid.hpp"
#include "error.hpp"
#include "values.hpp"
#include "logging.hpp"

namespace agent::outbox {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

const Log kLog("outbox");

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void write_private(const fs::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "writing " + file.string());
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) throw std::system_error(saved, std::generic_category(), "writing " + file.string());
}

}  // namespace

std::optional<fs::path> Outbox::path(const std::string& attempt) const {
  if (attempt.empty()) return std::nullopt;
  for (unsigned char c : attempt)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') return std::nullopt;
  return folder_ / (attempt + ".json");
}

void Outbox::save(const std::string& attempt, const json& value) const {
  auto entry = path(attempt);
  if (!entry) throw Error("attempt id " + quoted(attempt) + " isn't a file name");
  fs::create_directories(folder_);
  fs::path temp = folder_ / ("." + attempt + ".tmp-" + support::uuidV4());
  write_private(temp, value.dump());
  std::error_code ec;
  fs::rename(temp, *entry, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::system_error(ec, "renaming " + temp.string() + " to " + entry->string());
  }
}

std::vector<std::pair<std::string, json>> Outbox::replayable() const {
  auto now = fs::file_time_type::clock::now();
  std::vector<std::pair<std::string, json>> kept;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec), end;
  if (ec) return kept;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::error_code tec;
    auto modified = fs::last_write_time(it->path(), tec);
    auto age = tec || modified > now ? fs::file_time_type::duration::zero() : now - modified;
    bool temp = name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos;
    if (temp && age <= kSaveGrace) continue;
    bool named = ends_with(name, ".json") && name[0] != '.' && path(name.substr(0, name.size() - 5));
    if (named && age <= kMaxAge) {
      try {
        json value = values::parse_json(support::readFile(it->path()));
        kept.emplace_back(name.substr(0, name.size() - 5), std::move(value));
        continue;
      } catch (const std::exception&) {
      }
    }
    kLog.info("dropping an old or unreadable outbox entry", {{"path", it->path().string()}});
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  std::sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return kept;
}

void Outbox::remove(const std::string& attempt) const {
  auto entry = path(attempt);
  if (!entry) return;
  if (::unlink(entry->c_str()) != 0 && errno != ENOENT)
    kLog.warn("couldn't remove an outbox entry", {{"path", entry->string()}, {"error", std::error_code(errno, std::generic_category()).message()}});
}

}  // namespace agent::outbox
