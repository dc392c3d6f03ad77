#include "civitai.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>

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

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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
  u.scheme = lower(part(h, CURLUPART_SCHEME).value_or(""));
  u.host = lower(part(h, CURLUPART_HOST).value_or(""));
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
    if (lower(form_decode(pair.substr(0, pair.find('=')))) == "token") return true;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return false;
}

std::string seconds(const downloads::CivitaiConfig& config) { return downloads::seconds_text(config.timeout); }

// The staging file with its running SHA-256 and byte count.
class Sink {
 public:
  Sink(const Fetch& job, const std::atomic<bool>& cancelled) : job_(job), cancelled_(cancelled) {}
  ~Sink() {
    if (fd_ >= 0) ::close(fd_);
    if (ctx_) EVP_MD_CTX_free(ctx_);
  }
  void open() {
    fd_ = ::open(job_.staging.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0) throw Final("creating " + job_.staging.string() + ": " + std::strerror(errno));
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    count_ = 0;
    pending_.clear();
    pending_.reserve(kWriteSize + (64 << 10));
  }
  void write(const char* data, size_t n) {
    if (cancelled_) throw boost::system::system_error(asio::error::operation_aborted);
    // A download that lost its lock stops at once: the new holder fetches into the same folder.
    if (job_.lock && job_.lock->lost()) throw lock::Lost();
    EVP_DigestUpdate(ctx_, data, n);
    pending_.insert(pending_.end(), data, data + n);
    if (pending_.size() >= kWriteSize) drain();
    count_ += n;
    if (job_.progress) job_.progress(count_);
  }
  // Ends the body; the digest as 64 lower-case hexadecimal digits.
  std::string finish() {
    drain();
    if (::close(fd_) != 0) {
      fd_ = -1;
      throw Final("writing " + job_.staging.string() + ": " + std::strerror(errno));
    }
    fd_ = -1;
    if (count_ == 0) throw Retryable("Civitai sent an empty file");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  }

 private:
  const Fetch& job_;
  const std::atomic<bool>& cancelled_;
  // Chunks are gathered into writes of about a MiB: a write per network chunk costs more than the
  // hash.
  static constexpr size_t kWriteSize = 1 << 20;
  void drain() {
    for (size_t done = 0; done < pending_.size();) {
      ssize_t w = ::write(fd_, pending_.data() + done, pending_.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw Final("writing " + job_.staging.string() + ": " + std::strerror(errno));
      done += static_cast<size_t>(w);
    }
    pending_.clear();
  }
  int fd_ = -1;
  EVP_MD_CTX* ctx_ = nullptr;
  uint64_t count_ = 0;
  std::vector<char> pending_;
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
  if (lower(*expected) != digest)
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
