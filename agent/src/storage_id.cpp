/*
 * Gives a models folder a lasting id and measures its disk space. ensure_storage_id reads the id
 * file or creates it so that agents starting together settle on one id. space narrows the
 * filesystem's figures to a volume's size, using used_bytes to add up what the volume holds.
 * VolumeCell guards the current volume with a mutex, and paths are compared by their text alone,
 * without asking the filesystem.
 */
#include "storage_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "Support/Uuid.hpp"
#include "config.hpp"

namespace agent::storage_id {
namespace fs = std::filesystem;
namespace {

// "/data//models/./" becomes "/", "data", "models". The root is a part of its own, so "/data" and
// "data" differ. Links are not resolved and ".." is kept as it is.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  std::string s = p.string();
  if (!s.empty() && s[0] == '/') out.push_back("/");
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    std::string part = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Reads errno, so nothing that may change it should run between the failure and this call.
[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Accepts the hyphenated form in either case, with or without braces or a urn prefix, and the
// 32-digit simple form.
std::optional<std::string> canonical_uuid(std::string text) {
  if (text.rfind("urn:uuid:", 0) == 0) text = text.substr(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string hex;
  if (text.size() == 36) {
    if (!support::isCanonicalUuid(text)) return std::nullopt;
    return support::toLower(text);
  }
  if (text.size() != 32) return std::nullopt;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  auto t = support::toLower(text);
  return t.substr(0, 8) + "-" + t.substr(8, 4) + "-" + t.substr(12, 4) + "-" + t.substr(16, 4) + "-" + t.substr(20);
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = components(inner), o = components(outer);
  // Comparing whole parts keeps "/data/models2" out of "/data/models"; a path is within itself.
  // The size test must come first, as std::equal reads as many parts of the inner path as the
  // outer one has.
  return i.size() >= o.size() && std::equal(o.begin(), o.end(), i.begin());
}

bool Volume::operator==(const Volume& other) const { return bytes == other.bytes && same_path(path, other.path); }

std::optional<Volume> VolumeCell::get() const {
  std::lock_guard g(lock_);
  return volume_;
}

bool VolumeCell::set(std::optional<Volume> volume) {
  std::lock_guard g(lock_);
  // Comparing and storing under one lock makes them a single step. The same path spelled
  // differently is no change.
  bool changed = volume_ != volume;
  volume_ = std::move(volume);
  return changed;
}

nlohmann::ordered_json StorageInfo::to_json() const {
  nlohmann::ordered_json j;
  j["uid"] = uid;
  j["kind"] = kind;
  j["totalBytes"] = total_bytes;
  j["freeBytes"] = free_bytes;
  return j;
}

std::pair<uint64_t, uint64_t> disk_space(const fs::path& path) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) throw_errno("statvfs " + path.string());
  // Free comes first, then total. f_bavail leaves out blocks reserved for root, so free can be
  // less than total minus used.
  return {uint64_t(s.f_frsize) * s.f_bavail, uint64_t(s.f_frsize) * s.f_blocks};
}

uint64_t used_bytes(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::set<std::pair<dev_t, ino_t>> seen;
  uint64_t total = 0;
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // Folders that can't be read are skipped, so the result may be lower than the real use.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(it->path());
        continue;
      }
      // A file with several hard links takes its space once, so it is counted at the first name
      // met.
      if (st.st_nlink > 1 && !seen.insert({st.st_dev, st.st_ino}).second) continue;
      // st_blocks counts 512-byte units really allocated: a one-byte file holding 8 blocks adds
      // 4096, and a sparse file adds less than its length.
      total += uint64_t(st.st_blocks) * 512;
    }
  }
  return total;
}

std::pair<uint64_t, uint64_t> space(const fs::path& path, const std::optional<Volume>& volume) {
  auto [free, total] = disk_space(path);
  if (volume && path_within(path, volume->path)) {
    total = volume->bytes;
    uint64_t used = used_bytes(volume->path);
    // With a volume of 100 GB and 30 used, 70 are left, and free is 70 even if the filesystem has
    // 500. Use above the size gives 0, since the unsigned subtraction would wrap.
    uint64_t left = used > volume->bytes ? 0 : volume->bytes - used;
    free = std::min(free, left);
  }
  return {free, total};
}

std::optional<std::string> read_id(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !fs::exists(file)) return std::nullopt;
    throw_errno("reading " + file.string());
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw_errno("reading " + file.string());
  // Text that isn't a UUID gives the same empty result as a missing file; other read errors throw.
  return canonical_uuid(config::trim(ss.str()));
}

StorageInfo ensure_storage_id(const fs::path& models, bool mounted) {
  fs::path dir = models / ".trevik";
  fs::path file = dir / "storage-id";
  fs::create_directories(dir);
  auto id = read_id(file);
  if (!id) {
    std::string fresh = support::uuidV4();
    fs::path temp = dir / ("storage-id.tmp-" + support::uuidV4());
    struct Remove {
      fs::path p;
      ~Remove() {
        std::error_code ec;
        fs::remove(p, ec);
      }
    };
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw_errno("creating " + temp.string());
    Remove cleanup{temp};
    std::string text = fresh + "\n";
    // The data is flushed before the file gets its final name, so that name doesn't appear ahead
    // of its contents.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    if (!ok) {
      errno = saved;
      throw_errno("writing " + temp.string());
    }
    // link fails if the name exists, so of two agents starting together one wins and the other
    // reads the winner's id. Only a file without a valid id is replaced.
    if (::link(temp.c_str(), file.c_str()) == 0) {
      id = read_id(file);
    } else if (errno == EEXIST) {
      id = read_id(file);
      if (!id) {
        fs::rename(temp, file);
        id = read_id(file);
      }
    } else {
      // Reached when the link fails for another reason, such as a filesystem without hard links;
      // rename needs none.
      fs::rename(temp, file);
      id = read_id(file);
    }
    if (!id) id = fresh;
  }
  auto [free, total] = disk_space(models);
  return {*id, mounted ? "mounted" : "container", total, free};
}

}  // namespace agent::storage_id
