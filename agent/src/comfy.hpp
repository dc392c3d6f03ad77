#pragma once
// The client of the local render backend (the job server or ComfyUI): the node catalogue, the
// version, and the wait until the backend answers.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async.hpp"
#include "error.hpp"
#include "http.hpp"
#include "outcome.hpp"

namespace agent::comfy {

// Prompt ids are name-based UUIDs of the attempt id in this namespace, so a restarted agent
// finds the prompt it submitted earlier.
constexpr const char* kPromptNamespace = "5d1e7a6b-3c2f-4e8d-9a01-b2c3d4e5f607";

struct QueuePlace {
  bool running = false;
  bool pending = false;
};

// A failed submission; `answered` is false when no answer arrived (the backend may still hold
// the prompt).
class SubmitError : public Error {
 public:
  SubmitError(const Error& error, bool answered) : Error(error), answered_(answered) {}
  bool answered() const { return answered_; }

 private:
  bool answered_;
};

class ComfyClient {
 public:
  // Every trailing "/" of the URL is dropped; every request has a 30 s limit.
  static ComfyClient make(std::string base);
  static ComfyClient with_velmora(ComfyClient client, std::filesystem::path version_file);
  // Throws "VELMORA_SERVER_TOKEN is not a valid HTTP credential" for a token no header can carry.
  static ComfyClient with_server_token(ComfyClient client, std::optional<std::string> token);

  const std::string& base() const { return base_; }
  const std::string& ws_base() const { return ws_base_; }
  // The header value "Bearer <token>" when a token is set.
  const std::optional<std::string>& authorization() const { return authorization_; }
  bool velmora() const { return velmora_; }
  // The backend's name in messages: "velmora-server" or "ComfyUI".
  std::string name() const { return velmora_ ? "velmora-server" : "ComfyUI"; }
  // GET base + path with the client's header and limit; throws agent::Error for transport errors.
  http::Response get(const std::string& path) const;
  http::Response post_json(const std::string& path, const std::string& body) const;

  static std::string prompt_id_for(const std::string& attempt_id);
  // {"prompt", "client_id", "prompt_id"} and, for velmora-server, "extra_data" asking for previews.
  ordered_json prompt_body(ordered_json graph, const std::string& client_id, const std::string& prompt_id) const;

  // Blocking job requests, for run_blocking. `submit` answers the prompt id or throws SubmitError.
  std::string submit(ordered_json graph, const std::string& client_id, const std::string& prompt_id) const;
  QueuePlace queue_place(const std::string& prompt_id) const;
  bool in_queue(const std::string& prompt_id) const;
  // Dequeues a waiting prompt, interrupts a running one; nothing for neither.
  void withdraw(const std::string& prompt_id) const;
  void interrupt() const;
  Outcome check(const std::string& prompt_id) const;
  // GET /view of the file, the whole body in memory.
  std::string view(const OutputFile& file) const;
  // GET /view of the file, its body written chunk by chunk to a new file at `path`.
  void view_to_file(const OutputFile& file, const std::filesystem::path& path) const;
  // GET /view of the file (1800 s limit), its answer's head and then its body handed over as they
  // arrive; throws "GET /view {name}" over the failure, a non-2xx status among them.
  void view_stream(const OutputFile& file, std::function<void(long status, int64_t length)> on_head,
                   std::function<void(const char*, size_t)> on_body) const;
  // Stores an image in ComfyUI's input folder; answers the name the backend stored it under.
  // The image's bytes are streamed from `file`.
  std::string upload_image(const std::string& name, const std::filesystem::path& file) const;
  std::vector<std::string> object_info_classes() const;
  std::string version() const;
  // Node classes and version; tries every `interval` until the backend answers.
  awaitable<std::pair<std::vector<std::string>, std::string>> wait_info(Duration interval = 2s,
                                                                        Duration note_every = 30s) const;

  // Model memory: the backend drops its loaded models; `free_and_wait` also waits (ComfyUI) until
  // at most 1 GiB of GPU memory is in use, failing after `limit`.
  void free() const;
  awaitable<void> free_and_wait(Duration limit, Duration poll = 500ms) const;
  // Compute processes' GPU memory from nvidia-smi, else the backend's own largest device.
  uint64_t gpu_bytes() const;
  uint64_t torch_bytes() const;

  std::chrono::milliseconds timeout{30000};
  std::string gpu_probe = "nvidia-smi";

 private:
  http::Request request(std::string method, const std::string& path) const;

  std::string base_;
  std::string ws_base_;
  bool velmora_ = false;
  std::optional<std::filesystem::path> version_file_;
  std::optional<std::string> authorization_;
};

// The sum of the MiB lines of "nvidia-smi --query-compute-apps=used_memory", in bytes.
uint64_t parse_nvidia_smi_used(const std::string& text);

// Removes the upload widgets' file lists from the catalogue of /object_info, in place.
void strip_input_files(nlohmann::json& catalogue);

}  // namespace agent::comfy
