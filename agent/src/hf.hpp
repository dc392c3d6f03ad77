#pragma once
// The model hub command runner: one file fetched by the hub's own command line into the
// staging folder, watched for growth, tried again, and moved into place; and the redaction
// that keeps access tokens out of what the agent logs and reports.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "async.hpp"
#include "downloads.hpp"
#include "lock.hpp"
#include "view.hpp"

namespace agent::downloads {

// The hub's user access tokens begin with this.
constexpr const char* kHubTokenPrefix = "hf_";

awaitable<void> fetch_file(const DownloadConfig& config, const view::ModelFile& file, std::filesystem::path target,
                           std::optional<std::string> token, std::shared_ptr<lock::DownloadLock> lock, Progress progress);
awaitable<void> run_hf(const DownloadConfig& config, const view::ModelFile& file, const std::optional<std::string>& token,
                       const std::shared_ptr<lock::DownloadLock>& lock, const Progress& progress);
uint64_t tree_size(const std::filesystem::path& dir);
size_t sweep_hf_locks(const std::filesystem::path& models);
bool valid_repo(const std::string& repo);
// A remote path: safe, and no part begins with "-".
bool valid_remote(const std::string& remote);
std::optional<uint64_t> nonempty_size(const std::filesystem::path& path);
std::string redact(const std::string& text, const std::optional<std::string>& token);
std::string redact_secret(const std::string& text, const std::optional<std::string>& secret);

std::filesystem::path staging_dir(const DownloadConfig& config);

}  // namespace agent::downloads
