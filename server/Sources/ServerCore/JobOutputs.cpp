/*
 * Looks on disk for the files a plan expects from a run, turns those it finds into output records
 * and lists the others as missing. The walk follows plan.outputs, and each expected output ends
 * either as one record under its node or as one missing path. An absent folder raises no
 * exception, since the lookups take an error code and a failed one counts as not found.
 */
#include "ServerCore/JobOutputs.hpp"

#include <algorithm>
#include <filesystem>

#include "ServerCore/NumericOrder.hpp"

namespace fs = std::filesystem;

namespace server {
namespace {

JSONValue entry(const std::string& filename, const std::string& sub) {
  return JSONValue::object({{"filename", filename}, {"subfolder", sub}, {"type", "output"}});
}

bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

std::vector<std::string> JobOutputs::images(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    auto name = it->path().filename().string();
    // The minimum of 10 is the 6 characters of "image_" plus the 4 of ".png".
    if (name.rfind("image_", 0) == 0 && name.size() >= 10 && name.compare(name.size() - 4, 4, ".png") == 0) {
      names.push_back(std::move(name));
    }
  }
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return numeric(a, b); });
  return names;
}

JobOutputs::Collected JobOutputs::collect(const H3Plan& plan, const std::string& runName, const std::string& output) {
  Collected collected;
  for (const auto& expected : plan.outputs) {
    // This path is relative to the output folder and goes unchanged into both the records and the
    // missing list: run "r1" with subfolder "a" gives "r1/a", without one just "r1".
    std::string sub = expected.subfolder.empty() ? runName : runName + "/" + expected.subfolder;
    std::string folder = output + "/" + sub;
    if (expected.kind == "audio") {
      if (exists(folder + "/audio.mp3")) {
        collected.outputs.emplace_back(expected.node, JSONValue::object({{"audio", JSONValue::array({entry("audio.mp3", sub)})}}));
      } else {
        collected.missing.push_back(sub + "/audio.mp3");
      }
    } else if (expected.kind == "images") {
      auto names = images(folder);
      if (names.empty()) {
        // The number of images is not compared with the plan: one is enough for a record, and an
        // empty folder is reported under the first name alone.
        collected.missing.push_back(sub + "/image_1.png");
        continue;
      }
      JSONValue::Array entries;
      for (const auto& name : names) entries.push_back(entry(name, sub));
      collected.outputs.emplace_back(expected.node, JSONValue::object({{"images", JSONValue(std::move(entries))}}));
    } else if (exists(folder + "/render.mp4")) {
      // Any kind other than "audio" and "images" ends up here and is looked up as a video.
      auto video = JSONValue::object(
          {{"filename", "render.mp4"}, {"subfolder", sub}, {"type", "output"}, {"format", "video/h264-mp4"}});
      collected.outputs.emplace_back(expected.node, JSONValue::object({{"gifs", JSONValue::array({video})}}));
    } else {
      collected.missing.push_back(sub + "/render.mp4");
    }
  }
  return collected;
}

}  // namespace server
