/*
 * Turns a query result into a typed machine view and hands it to the channel. Error results are
 * thrown first; a value is made plain JSON and then read top down, the view's reader calling one
 * reader per nested record. Each reader names its members in a fixed list and fetches them by
 * index into that list.
 */
#include "view.hpp"

#include <functional>

#include "control.hpp"
#include "error.hpp"
#include "strict_json.hpp"

namespace agent::view {
using nlohmann::json;
using namespace strict_json;
// The reader's fields, not the log's.
using strict_json::Fields;
namespace {

ModelFile read_model_file(const json& j) {
  // The numbers passed to required and get are positions in this list. Since a record may also
  // arrive as an array read by position, the list's order is part of the format: moving a name
  // means changing the indices and the sender.
  Fields f(j, "struct ModelFile", {"repo", "remote", "local", "bytes"});
  ModelFile m;
  m.repo = read_text(f.required(0));
  m.remote = read_text(f.required(1));
  m.local = read_text(f.required(2));
  // When the member is absent, bytes stays unset instead of the read failing.
  if (auto* b = f.get(3)) m.bytes = read_nullable<uint64_t>(*b, [](const json& x) { return read_unsigned(x, kU64, "u64"); });
  return m;
}

DownloadRequest read_download(const json& j) {
  Fields f(j, "struct DownloadRequest", {"requestId", "family", "files", "needsToken"});
  DownloadRequest d;
  d.request_id = read_text(f.required(0));
  d.family = read_text(f.required(1));
  d.files = read_list<ModelFile>(f.required(2), read_model_file);
  d.needs_token = read_bool(f.required(3));
  return d;
}

FileDownload read_file_download(const json& j) {
  Fields f(j, "struct FileDownload",
           {"requestId", "kind", "source", "local", "bytes", "sha256", "civitaiUrl", "repo", "remote", "needsToken"});
  FileDownload d;
  d.request_id = read_text(f.required(0));
  d.kind = read_text(f.required(1));
  d.source = read_text(f.required(2));
  d.local = read_text(f.required(3));
  if (auto* b = f.get(4)) d.bytes = read_nullable<uint64_t>(*b, [](const json& x) { return read_unsigned(x, kU64, "u64"); });
  // The four optional texts sit at positions 5 to 8 in this same order, so i = 0 fills sha256 from
  // field 5 and i = 3 fills remote from field 8.
  std::optional<std::string>* texts[] = {&d.sha256, &d.civitai_url, &d.repo, &d.remote};
  for (size_t i = 0; i < 4; ++i)
    if (auto* t = f.get(5 + i)) *texts[i] = read_nullable<std::string>(*t, read_text);
  d.needs_token = read_bool(f.required(9));
  return d;
}

}  // namespace

storage_id::Volume read_volume(const json& j) {
  Fields f(j, "struct Volume", {"path", "bytes"});
  return {read_text(f.required(0)), read_unsigned(f.required(1), kU64, "u64")};
}

AgentView read_view(const json& j) {
  Fields f(j, "struct AgentView", {"machineId", "name", "knownFiles", "claimable", "cancel", "running", "paused",
                                   "downloads", "fileDownloads", "volume"});
  AgentView v;
  v.machine_id = read_text(f.required(0));
  v.name = read_text(f.required(1));
  v.known_files = read_texts(f.required(2));
  v.claimable = static_cast<uint32_t>(read_unsigned(f.required(3), kU32, "u32"));
  v.cancel = read_texts(f.required(4));
  // running, paused, fileDownloads and volume may be absent, and then keep the defaults of
  // AgentView: empty lists, false and no volume.
  if (auto* r = f.get(5)) v.running = read_texts(*r);
  if (auto* p = f.get(6)) v.paused = read_bool(*p);
  v.downloads = read_list<DownloadRequest>(f.required(7), read_download);
  if (auto* d = f.get(8)) v.file_downloads = read_list<FileDownload>(*d, read_file_download);
  if (auto* vol = f.get(9)) v.volume = read_nullable<storage_id::Volume>(*vol, read_volume);
  return v;
}

AgentView parse(convex::FunctionResult result) {
  using Kind = convex::FunctionResult::Kind;
  // Both error kinds leave before the try block, so callers can catch them as CallError and tell a
  // server error from a rejection; only a failure of read_view is wrapped as unreadable.
  if (result.kind == Kind::ErrorMessage) throw control::CallError(control::ErrorKind::ServerError, result.message);
  if (result.kind == Kind::ConvexError) throw control::CallError(control::ErrorKind::Rejected, result.message);
  // Whole floats become integers here, so a claimable sent as 3.0 reaches the reader as 3.
  json j = values::to_json(result.value);
  try {
    return read_view(j);
  } catch (const std::exception& e) {
    // The view holds no secret of the agent's: the whole JSON is the useful clue here.
    throw Error("unreadable view " + j.dump() + ": " + e.what());
  }
}

// AgentView's equality covers every member and the order within lists, so the same entries in
// another order make a different view.
bool publish_view(Sender& sender, AgentView view) { return sender.send_if_modified(std::optional<AgentView>(std::move(view))); }

}  // namespace agent::view
