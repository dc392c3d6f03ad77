#include "civitai.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "Support/HexText.hpp"
#include "Support/Text.hpp"
#include "error.hpp"
#include "http.hpp"
#include "logging.hpp"

namespace agent::civitai {
namespace fs = std::filesystem;
namespace {

const Log kLog("civitai");
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15";

// An attempt that may be made again, and one that ends the fetch.
struct Retryable : Error {
  using Error::Error;
};
struct Final : Error {
  using Error::Error;
};

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(h, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

Url url_of(CURLU* h) {
  Url u;
  u.text = part(h, CURLUPART_URL).value_or("");
  u.scheme = support::toLower(part(h, CURLUPART_SCHEME).value_or(""));
  u.host = support::toLower(part(h, CURLUPART_HOST).value_or(""));
  u.origin = u.scheme + "://" + u.host;
  if (auto port = part(h, CURLUPART_PORT)) {
    bool is_default = (u.scheme == "http" && *port == "80") || (u.scheme == "https" && *port == "443");
    if (!is_default) u.origin += ":" + *port;
  }
  return u;
}

// Parsed, or none.
std::optional<UrlHandle> parse(const std::string& text, const std::string* base = nullptr) {
  UrlHandle h(curl_url(), curl_url_cleanup);
  if (!h) return std::nullopt;
  if (base && curl_url_set(h.get(), CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (!part(h.get(), CURLUPART_HOST)) return std::nullopt;
  return h;
}

std::string form_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool has_token_key(const std::string& query) {
  size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (support::toLower(form_decode(pair.substr(0, pair.find('=')))) == "token") return true;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return false;
}

std::string seconds(const downloads::CivitaiConfig& config) { return control::seconds_text(config.timeout); }

// The staging file with its running SHA-256 and byte count. The receiving thread only copies
// each chunk into a small ring of buffers; one thread hashes the full buffers and another writes
// them, so receiving, hashing and writing overlap while memory stays at the ring's size.
class Sink {
 public:
  Sink(const Fetch& job, const std::atomic<bool>& cancelled) : job_(job), cancelled_(cancelled) {}
  ~Sink() { stop(); }
  void open() {
    stop();
    fd_ = ::open(job_.staging.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0) throw Final("creating " + job_.staging.string() + ": " + std::strerror(errno));
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    count_ = 0;
    for (auto& slot : slots_)
      if (!slot.bytes) slot.bytes = std::make_unique_for_overwrite<char[]>(kSlotSize);
    produced_ = filled_ = hashed_ = written_ = 0;
    filling_ = false;
    closed_ = aborted_ = false;
    write_error_.clear();
    write_failed_ = false;
    hasher_ = std::thread([this] { hash_slots(); });
    writer_ = std::thread([this] { write_slots(); });
  }
  void write(const char* data, size_t n) {
    if (cancelled_) throw boost::system::system_error(asio::error::operation_aborted);
    // A download that lost its lock stops at once: the new holder fetches into the same folder.
    if (job_.lock && job_.lock->lost()) throw lock::Lost();
    if (write_failed_) throw_write_error();
    count_ += n;
    while (n > 0) {
      if (!filling_) take_slot();
      Slot& slot = slots_[produced_ % kSlots];
      size_t part = std::min(n, kSlotSize - slot.size);
      std::memcpy(slot.bytes.get() + slot.size, data, part);
      slot.size += part;
      data += part;
      n -= part;
      if (slot.size == kSlotSize) publish();
    }
    if (job_.progress) job_.progress(count_);
  }
  // Ends the body; the digest as 64 lower-case hexadecimal digits.
  std::string finish() {
    if (filling_) publish();
    {
      std::lock_guard g(ring_lock_);
      closed_ = true;
    }
    slot_ready_.notify_all();
    join();
    if (write_failed_) throw_write_error();
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw Final("writing " + job_.staging.string() + ": " + std::strerror(errno));
    if (count_ == 0) throw Retryable("Civitai sent an empty file");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    return support::hexText(digest, len);
  }

 private:
  // Writes are gathered into buffers of a MiB: a write per network chunk costs more than the hash.
  // Eight of them let each thread run ahead of the others by a few milliseconds.
  static constexpr size_t kSlotSize = 1 << 20, kSlots = 8;
  // Written data is flushed behind the writer and dropped from the page cache once on disk, so a
  // download of many GB keeps a window of cache instead of filling it with dirty pages (which
  // throttles every writer on the machine and pushes out the backend's cached models).
  static constexpr uint64_t kFlushStep = 8 << 20, kCacheWindow = 64 << 20;
  struct Slot {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };

  const Fetch& job_;
  const std::atomic<bool>& cancelled_;
  int fd_ = -1;
  EVP_MD_CTX* ctx_ = nullptr;
  uint64_t count_ = 0;
  std::array<Slot, kSlots> slots_;
  // The receiving thread's own: slots handed on, and whether slot `produced_` is being filled.
  uint64_t produced_ = 0;
  bool filling_ = false;
  // Guards the counters below, which run over slot numbers (a slot's buffer is slots_[n % kSlots]).
  std::mutex ring_lock_;
  std::condition_variable slot_ready_, slot_free_;
  uint64_t filled_ = 0, hashed_ = 0, written_ = 0;
  bool closed_ = false, aborted_ = false;
  std::string write_error_;
  std::atomic<bool> write_failed_{false};
  std::thread hasher_, writer_;

  [[noreturn]] void throw_write_error() {
    std::lock_guard g(ring_lock_);
    throw Final(write_error_);
  }

  void take_slot() {
    std::unique_lock l(ring_lock_);
    slot_free_.wait(l, [&] { return write_failed_ || produced_ - std::min(hashed_, written_) < kSlots; });
    if (write_failed_) {
      l.unlock();
      throw_write_error();
    }
    slots_[produced_ % kSlots].size = 0;
    filling_ = true;
  }

  void publish() {
    {
      std::lock_guard g(ring_lock_);
      filled_ = ++produced_;
    }
    filling_ = false;
    slot_ready_.notify_all();
  }

  // The next slot for the consumer at `done`, or none once the body has ended or the sink stops.
  std::optional<size_t> next_slot(const uint64_t& done) {
    std::unique_lock l(ring_lock_);
    slot_ready_.wait(l, [&] { return aborted_ || closed_ || done < filled_; });
    if (aborted_ || done == filled_) return std::nullopt;
    return static_cast<size_t>(done % kSlots);
  }

  void slot_done(uint64_t& done) {
    {
      std::lock_guard g(ring_lock_);
      ++done;
    }
    slot_free_.notify_one();
  }

  void hash_slots() {
    while (auto i = next_slot(hashed_)) {
      EVP_DigestUpdate(ctx_, slots_[*i].bytes.get(), slots_[*i].size);
      slot_done(hashed_);
    }
  }

  void write_slots() {
    uint64_t offset = 0, flushed = 0, dropped = 0;
    bool release_cache = true;
    auto fail = [&](int error) {
      {
        std::lock_guard g(ring_lock_);
        write_error_ = "writing " + job_.staging.string() + ": " + std::strerror(error);
        write_failed_ = true;
      }
      slot_free_.notify_all();
    };
    while (auto i = next_slot(written_)) {
      const char* data = slots_[*i].bytes.get();
      size_t size = slots_[*i].size;
      for (size_t done = 0; done < size;) {
        ssize_t w = ::write(fd_, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(errno);
        done += static_cast<size_t>(w);
      }
      offset += size;
      slot_done(written_);
      if (!release_cache || offset - flushed < kFlushStep) continue;
      ::sync_file_range(fd_, static_cast<off_t>(flushed), static_cast<off_t>(offset - flushed), SYNC_FILE_RANGE_WRITE);
      flushed = offset;
      if (flushed - dropped <= kCacheWindow) continue;
      uint64_t end = flushed - kCacheWindow;
      if (::sync_file_range(fd_, static_cast<off_t>(dropped), static_cast<off_t>(end - dropped),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        // A failed write-back is a failed write; a file system that cannot say keeps its cache.
        if (errno == EIO || errno == ENOSPC || errno == EDQUOT) return fail(errno);
        release_cache = false;
        continue;
      }
      ::posix_fadvise(fd_, static_cast<off_t>(dropped), static_cast<off_t>(end - dropped), POSIX_FADV_DONTNEED);
      dropped = end;
    }
  }

  void join() {
    if (hasher_.joinable()) hasher_.join();
    if (writer_.joinable()) writer_.join();
  }

  // Ends the threads without waiting for the rest of the body, and lets the file go.
  void stop() {
    {
      std::lock_guard g(ring_lock_);
      aborted_ = true;
    }
    slot_ready_.notify_all();
    join();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (ctx_) EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
  }
};

struct Labels {
  std::string no_answer, send_failed;
};

// The last link of a transport error: the client's own text, which names no URL.
std::string client_text(const std::exception& e) { return chain_of(e).back(); }

http::Response get(const downloads::CivitaiConfig& config, const Url& url, const std::string* key, Sink& sink,
                   const Labels& labels) {
  http::Request r;
  r.url = url.text;
  if (key) r.headers["Authorization"] = "Bearer " + *key;
  r.user_agent = kUserAgent;
  r.timeout = std::chrono::milliseconds(0);
  r.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout);
  r.head_timeout = r.chunk_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout);
  bool head = false;
  r.on_headers = [&](long status, const std::map<std::string, std::string>&) {
    head = true;
    if (status < 200 || status >= 300) return false;
    sink.open();
    return true;
  };
  r.on_body = [&](const char* data, size_t n) { sink.write(data, n); };
  r.buffer_size = 512 << 10;
  try {
    return http::send(r);
  } catch (const http::TimedOut& t) {
    if (t.phase == http::TimedOut::Phase::Head) throw Retryable(labels.no_answer + " for " + seconds(config));
    throw Retryable("no bytes from Civitai for " + seconds(config));
  } catch (const Retryable&) {
    throw;
  } catch (const Final&) {
    throw;
  } catch (const lock::Lost&) {
    throw;
  } catch (const Error& e) {
    if (!head) throw Retryable(labels.send_failed + ": " + client_text(e));
    throw Retryable("reading from Civitai: " + client_text(e));
  }
}

void check_digest(const std::string& digest, const std::optional<std::string>& expected) {
  if (!expected || expected->empty()) return;
  if (support::toLower(*expected) != digest)
    throw Final("the file's sha256 is " + digest + ", not the " + *expected + " Civitai lists; it was deleted");
}

bool visible(const std::string& value) {
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  return true;
}

void attempt_once(const downloads::CivitaiConfig& config, const Url& url, const Fetch& job,
                  const std::atomic<bool>& cancelled) {
  Sink sink(job, cancelled);
  auto res = get(config, url, &job.key, sink, {"Civitai didn't answer", "asking Civitai for the file"});
  long s = res.status;
  if (s >= 200 && s < 300) return check_digest(sink.finish(), job.sha256);
  if (s == 401 || s == 403)
    throw Final("Civitai refused the API key (HTTP " + std::to_string(s) +
                "). Check the Civitai key in team settings, and that the model can be downloaded.");
  if (s == 404) throw Final("Civitai has no such file (HTTP 404)");
  if (s < 300 || s >= 400) throw Retryable("Civitai answered HTTP " + std::to_string(s));
  auto location = res.headers.find("location");
  if (location == res.headers.end() || !visible(location->second)) throw Retryable("Civitai's redirect had no Location");
  Url next;
  try {
    next = resolve(url, location->second);
  } catch (const Error&) {
    throw Retryable("Civitai's redirect had an unreadable Location");
  }
  if (next.origin == url.origin) {
    auto base = parse(config.base);
    throw Final("Civitai sent this download to the model's page instead of the file, so it can't be downloaded with an "
                "API key (its creator may allow downloads only on " +
                (base ? url_of(base->get()).host : config.base) + ", or it may be in early access)");
  }
  if (config.https_only && next.scheme != "https") throw Final("Civitai redirected to a non-https URL; refusing it");
  // The key stays with Civitai: the file host gets no Authorization.
  auto file = get(config, next, nullptr, sink, {"Civitai's file host didn't answer", "downloading from Civitai's file host"});
  s = file.status;
  if (s >= 200 && s < 300) return check_digest(sink.finish(), job.sha256);
  if (s >= 300 && s < 400)
    throw Final("Civitai's file host redirected again (HTTP " + std::to_string(s) + "); not following it");
  auto text = "Civitai's file host answered HTTP " + std::to_string(s);
  if (s == 429 || (s >= 500 && s <= 599)) throw Retryable(text);
  throw Final(text);
}

void create_parent(const fs::path& path) { downloads::create_dirs(path.parent_path()); }

void fetch_blocking(const downloads::CivitaiConfig& config, const Fetch& job, const std::atomic<bool>& cancelled) {
  auto url = check_url(job.url, config);
  create_parent(job.staging);
  std::optional<Error> last;
  auto file = job.target.string();
  auto drop_staging = [&] {
    std::error_code ec;
    fs::remove(job.staging, ec);
  };
  for (uint32_t attempt = 0; attempt <= config.retries; ++attempt) {
    auto number = std::to_string(attempt + 1);
    if (attempt > 0) kLog.info("downloading from Civitai again", {{"file", file}, {"attempt", number}});
    drop_staging();
    try {
      attempt_once(config, url, job, cancelled);
    } catch (const Retryable& e) {
      kLog.warn("Civitai download failed", {{"file", file}, {"attempt", number}, {"error", chain_text(e)}});
      last = e;
      continue;
    } catch (...) {
      drop_staging();
      throw;
    }
    create_parent(job.target);
    if (job.lock) job.lock->ensure_held();
    std::error_code ec;
    fs::rename(job.staging, job.target, ec);
    if (ec) throw Error("moving " + job.staging.string() + " to " + job.target.string(), std::system_error(ec));
    return;
  }
  drop_staging();
  if (last) throw *last;
  throw Error("the Civitai download never ran");
}

}  // namespace

Url check_url(const std::string& text, const downloads::CivitaiConfig& config) {
  auto h = parse(text);
  if (!h) throw Error("trevik sent an unreadable Civitai URL");
  auto url = url_of(h->get());
  if (url.origin != config.base) throw Error("trevik sent a Civitai URL on another host; refusing it");
  if (auto query = part(h->get(), CURLUPART_QUERY); query && has_token_key(*query))
    throw Error("trevik sent a Civitai URL with a token in it; refusing it");
  return url;
}

Url resolve(const Url& base, const std::string& location) {
  auto h = parse(location, &base.text);
  if (!h) throw Error("unreadable URL");
  return url_of(h->get());
}

awaitable<void> fetch(downloads::CivitaiConfig config, Fetch job) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // A fetch whose caller is gone stops at its next chunk.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { *flag = true; }
  } abandon{cancelled};
  // Shared state and a named lambda: GCC 12 destroys the captures of a lambda written inside a
  // co_await expression twice.
  auto shared = std::make_shared<std::pair<downloads::CivitaiConfig, Fetch>>(std::move(config), std::move(job));
  auto work = [shared, cancelled] {
    fetch_blocking(shared->first, shared->second, *cancelled);
    return 0;
  };
  co_await run_blocking(std::move(work));
}

}  // namespace agent::civitai
