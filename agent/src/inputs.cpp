#include "inputs.hpp"

#include "Support/AtomicFile.hpp"
#include "comfy.hpp"
#include "error.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "present.hpp"
#include "strict_json.hpp"

#include <fstream>

namespace agent::inputs {
using namespace strict_json;
namespace {

const Log kLog("inputs");

std::string download(const MediaInput& m) {
  try {
    http::Request r;
    r.url = m.url;
    r.timeout = std::chrono::seconds(1800);
    r.follow_redirects = true;
    auto res = http::send(r);
    if (res.status >= 400) throw Error("HTTP status " + std::to_string(res.status));
    return std::move(res.body);
  } catch (const std::exception& e) {
    throw Error("downloading " + m.filename + " (" + m.field + ")", e);
  }
}

void write_input(const std::filesystem::path& dir, const std::string& filename, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error("creating " + dir.string(), std::system_error(ec));
  auto path = dir / filename;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw Error("writing " + path.string(), std::system_error(errno, std::generic_category()));
}

}  // namespace

MediaInput read_media_input(const json& j) {
  strict_json::Fields f(j, "struct MediaInput", {"field", "objectKey", "filename", "url"});
  return {read_text(f.required(0)), read_text(f.required(1)), read_text(f.required(2)), read_text(f.required(3))};
}

bool is_image(const std::string& filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = filename.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (auto known : {"png", "jpg", "jpeg", "gif", "bmp", "webp"})
    if (ext == known) return true;
  return false;
}

awaitable<void> place(const std::vector<MediaInput>& media, const comfy::ComfyClient& client,
                      const std::filesystem::path& input_dir) {
  for (auto& m : media)
    if (!present::safe_file_name(m.filename))
      throw Error("trevik sent an unsafe media filename " + quoted(m.filename) + "; refusing to write it");
  for (auto& m : media) {
    auto place_one = [m, client, input_dir]() -> std::string {
      try {
        auto bytes = download(m);
        if (is_image(m.filename) && !client.velmora()) {
          try {
            client.upload_image(m.filename, bytes);
          } catch (const std::exception& e) {
            throw Error("uploading " + m.filename + " to ComfyUI", e);
          }
        } else {
          write_input(input_dir, m.filename, bytes);
        }
        kLog.debug("placed input", {{"field", m.field}, {"filename", m.filename}, {"bytes", std::to_string(bytes.size())}});
        return "";
      } catch (const std::exception& e) {
        return chain_text(e);
      }
    };
    auto failure = co_await run_blocking(std::move(place_one));
    if (!failure.empty()) throw Error(failure);
  }
}

}  // namespace agent::inputs
