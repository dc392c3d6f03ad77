#pragma once
// Files from Civitai: the download URL checked against the one allowed origin, the key sent
// only to Civitai itself, its one redirect to the file host followed by hand, the body streamed
// into a staging file through SHA-256, and the attempts its failures allow.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async.hpp"
#include "downloads.hpp"
#include "lock.hpp"

namespace agent::civitai {

struct Url {
  std::string text;
  std::string scheme;
  std::string host;
  // scheme://host[:port], the port only when not the scheme's default.
  std::string origin;
};

// Throws agent::Error for an unreadable URL, another origin or a "token" query key.
Url check_url(const std::string& text, const downloads::CivitaiConfig& config);
// `location` resolved against `base`; throws agent::Error when it does not resolve.
Url resolve(const Url& base, const std::string& location);

struct Fetch {
  std::string url;
  std::string key;
  std::optional<std::string> sha256;
  std::filesystem::path staging, target;
  std::shared_ptr<lock::DownloadLock> lock;
  downloads::Progress progress;
};

awaitable<void> fetch(downloads::CivitaiConfig config, Fetch job);

}  // namespace agent::civitai
