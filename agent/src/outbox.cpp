/*
 * Stores each attempt's result as a JSON file and later lists the ones this agent still has to
 * send. save writes a hidden temporary file and renames it into place, so a reader finds a whole
 * entry or none. replayable walks the shared folder, returns this agent's fresh entries and clears
 * out stale files on the way; remove deletes one entry by attempt id. The file names carry all the
 * bookkeeping, so path, save and replayable must agree on their format.
 */
#include "outbox.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <cerrno>
#include <system_error>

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
  // An empty name is refused too. Keeping "." out is what lets replayable split
  // "<owner>.<attempt>" at the first dot.
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') return false;
  return true;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A backend URL as one agent may spell it several ways: scheme and host in lower case, the
// scheme's default port and any trailing "/" dropped.
std::string normal_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto colon = url.find("://");
  // Without a scheme there is no telling where the host ends, so only the trailing slashes are
  // dropped and the case stays.
  if (colon == std::string::npos) return url;
  auto lower = [](std::string text) {
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::string scheme = lower(url.substr(0, colon));
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string rest = end == std::string::npos ? "" : url.substr(end);
  // Only the host is lowered. User information before the last "@", like the path and query, can
  // be case-sensitive and is kept as written.
  size_t at = authority.rfind('@');
  std::string user = at == std::string::npos ? "" : authority.substr(0, at + 1);
  std::string host = lower(at == std::string::npos ? authority : authority.substr(at + 1));
  size_t port = host.rfind(':');
  // A "]" after the last colon means that colon lies inside an IPv6 literal and starts no port:
  // "[::1]" is kept whole, while "[::1]:443" does have a port.
  if (port != std::string::npos && host.find(']', port) == std::string::npos) {
    std::string number = host.substr(port + 1);
    bool web = scheme == "http" || scheme == "ws";
    bool secure = scheme == "https" || scheme == "wss";
    // Under https, "Box:443", "box:" and "box" all end as "box"; "box:80" keeps its port there.
    if (number.empty() || (web && number == "80") || (secure && number == "443")) host.erase(port);
  }
  return scheme + "://" + user + host + rest;
}

// The file's text when it is a regular file, else nothing. Opened without waiting, so that a
// FIFO or a device in the folder never holds the agent up.
std::optional<std::string> read_regular(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // The check is made on the open descriptor, so the file examined is the file read, even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, size_t(got));
    // A read error discards the part already read; an empty file still gives an empty text, not
    // nothing.
    if (got < 0) text.reset();
  }
  ::close(fd);
  return text;
}

// Creates the file readable and writable by its owner only. Fewer bytes written than asked counts
// as failure, and fsync comes before success so that save renames only a file whose content was
// flushed.
void write_private(const fs::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "writing " + file.string());
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) throw std::system_error(saved, std::generic_category(), "writing " + file.string());
}

}  // namespace

// The digest covers the normalised URL and the key; at most 16 of its bytes are used. Changing the
// text hashed here or the rules of normal_url gives an agent a new owner name, and replayable
// would then leave its earlier entries as another agent's.
std::string Outbox::owner_of(const std::string& backend_url, const std::string& machine_key) {
  std::string text = "trevik outbox owner\n" + normal_url(backend_url) + "\n" + machine_key;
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

void Outbox::save(const std::string& attempt, const json& value) const { save(attempt, values::to_ordered(value)); }

void Outbox::save(const std::string& attempt, const nlohmann::ordered_json& value) const {
  auto entry = path(attempt);
  if (!entry) throw Error("attempt id " + quoted(attempt) + " isn't a file name");
  fs::create_directories(folder_);
  // The temporary file is in the same folder because a rename is atomic only within one file
  // system. The leading "." and the ".tmp-" are what replayable recognises, and the UUID keeps
  // simultaneous saves of one attempt apart.
  fs::path temp = folder_ / ("." + owner_ + "." + attempt + ".tmp-" + support::uuidV4());
  write_private(temp, value.dump());
  std::error_code ec;
  // Replaces an earlier entry of the same attempt, so the last save wins.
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
  // A folder that doesn't exist yet simply means no entries.
  if (ec) return kept;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::error_code tec;
    auto modified = fs::last_write_time(it->path(), tec);
    // An unreadable or future time counts as age zero, so a clock that differs between machines
    // doesn't get an entry dropped early.
    auto age = tec || modified > now ? fs::file_time_type::duration::zero() : now - modified;
    bool temp = name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos;
    if (temp && age <= kSaveGrace) continue;
    // is_regular_file follows links, so symlinks need their own test.
    if (std::error_code sec; !it->is_regular_file(sec) || it->is_symlink(sec)) {
      // Not ours to read or to remove: skipped, and said.
      kLog.info("skipping an outbox entry that isn't a regular file", {{"path", it->path().string()}});
      continue;
    }
    if (!temp && ends_with(name, ".json") && name[0] != '.') {
      // "<owner>.<attempt>.json"; an entry written before entries named their agent has no owner.
      std::string stem = name.substr(0, name.size() - 5);
      // "ab12.job-7.json" gives owner "ab12" and attempt "job-7". With a second dot the attempt
      // fails safe_name and the file is dropped below.
      auto dot = stem.find('.');
      std::string owner = dot == std::string::npos ? "" : stem.substr(0, dot);
      std::string attempt = dot == std::string::npos ? stem : stem.substr(dot + 1);
      if (safe_name(attempt) && (owner.empty() || safe_name(owner))) {
        // Tested before the age, so another agent's entry is left in place however old it is.
        if (owner != owner_) {
          kLog.info("leaving an outbox entry to the agent that wrote it",
                    {{"path", it->path().string()}, {"owner", owner.empty() ? "unknown" : owner},
                     {"age_s", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count())}});
          continue;
        }
        if (age <= kMaxAge) {
          auto text = read_regular(it->path());
          if (!text) {
            // Replaced by something else since the listing looked.
            kLog.info("skipping an outbox entry that isn't a regular file", {{"path", it->path().string()}});
            continue;
          }
          try {
            // Success must skip the removal below; a parse error falls through to it.
            kept.emplace_back(attempt, values::parse_json(*text));
            continue;
          } catch (const std::exception&) {
          }
        }
      }
    }
    // Regular files end here when they are temporary files past the grace time, have names that
    // don't fit, or are this agent's own entries that are too old or don't parse.
    kLog.info("dropping an old or unreadable outbox entry", {{"path", it->path().string()}});
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  // Directory order is unspecified; sorting by attempt id makes the result repeatable.
  std::sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return kept;
}

void Outbox::remove(const std::string& attempt) const {
  auto entry = path(attempt);
  if (!entry) return;
  // An entry that is already gone counts as removed.
  if (::unlink(entry->c_str()) != 0 && errno != ENOENT)
    kLog.warn("couldn't remove an outbox entry", {{"path", entry->string()}, {"error", std::error_code(errno, std::generic_category()).message()}});
}

}  // namespace agent::outbox
