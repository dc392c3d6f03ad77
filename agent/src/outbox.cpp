#include "outbox.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Support/AtomicFile.hpp"
#include "Support/HexText.hpp"
#include "Support/Uuid.hpp"
#include "error.hpp"
#include "values.hpp"
#include "logging.hpp"

namespace agent::outbox {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

const Log kLog("outbox");

// ASCII letters, digits, "-" and "_": a name that is safe in a file name and holds no ".".
bool safe_name(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') return false;
  return true;
}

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

std::string Outbox::owner_of(const std::string& backend_url, const std::string& machine_key) {
  std::string text = "trevik outbox owner\n" + backend_url + "\n" + machine_key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // 128 bits tell a handful of agents apart.
  return support::hexText(digest, std::min(length, 16u));
}

std::optional<fs::path> Outbox::path(const std::string& attempt) const {
  if (!safe_name(attempt)) return std::nullopt;
  return folder_ / (owner_ + "." + attempt + ".json");
}

void Outbox::save(const std::string& attempt, const json& value) const { save(attempt, nlohmann::ordered_json::parse(value.dump())); }

void Outbox::save(const std::string& attempt, const nlohmann::ordered_json& value) const {
  auto entry = path(attempt);
  if (!entry) throw Error("attempt id " + quoted(attempt) + " isn't a file name");
  fs::create_directories(folder_);
  fs::path temp = folder_ / ("." + owner_ + "." + attempt + ".tmp-" + support::uuidV4());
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
    if (!temp && ends_with(name, ".json") && name[0] != '.') {
      // "<owner>.<attempt>.json"; an entry written before entries named their agent has no owner.
      std::string stem = name.substr(0, name.size() - 5);
      auto dot = stem.find('.');
      std::string owner = dot == std::string::npos ? "" : stem.substr(0, dot);
      std::string attempt = dot == std::string::npos ? stem : stem.substr(dot + 1);
      if (safe_name(attempt) && (owner.empty() || safe_name(owner))) {
        if (owner != owner_) {
          kLog.info("leaving an outbox entry to the agent that wrote it",
                    {{"path", it->path().string()}, {"owner", owner.empty() ? "unknown" : owner},
                     {"age_s", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count())}});
          continue;
        }
        if (age <= kMaxAge) {
          try {
            json value = values::parse_json(support::readFile(it->path()));
            kept.emplace_back(attempt, std::move(value));
            continue;
          } catch (const std::exception&) {
          }
        }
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
