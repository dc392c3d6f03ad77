#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "FILM/FFmpeg.hpp"
#include "FILM/FILMError.hpp"
#include "Support/NumberText.hpp"

namespace film::Interpolate {
namespace {

std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "read from ffprobe");
    }
  }
}

// The display rotation in degrees from the stream's side data, 0 when it has none.
int64_t rotationOf(const nlohmann::json& stream) {
  auto list = stream.find("side_data_list");
  if (list == stream.end() || !list->is_array()) return 0;
  for (const auto& data : *list) {
    auto rotation = data.is_object() ? data.find("rotation") : data.end();
    if (data.is_object() && rotation != data.end() && rotation->is_number()) {
      return static_cast<int64_t>(std::lround(rotation->get<double>()));
    }
  }
  return 0;
}

bool isCodec(const nlohmann::json& stream, const char* type) {
  auto it = stream.find("codec_type");
  return it != stream.end() && it->is_string() && *it == type;
}

}  // namespace

Probe probe(const std::string& path) {
  support::SpawnOptions options;
  options.argv = {"/usr/bin/env", "ffprobe", "-v", "error", "-show_entries",
                  "stream=codec_type,width,height,r_frame_rate,nb_frames:stream_side_data=rotation", "-of", "json",
                  path};
  options.stdinMode = support::StreamMode::null;
  options.stdoutMode = support::StreamMode::pipe;
  options.killWithParent = true;
  support::Subprocess child = support::Subprocess::spawn(options);
  const std::string text = readToEnd(child.stdoutFd());
  const support::ExitStatus status = child.wait();
  const FILMError unreadable("ffprobe could not read " + path);
  if (!status.success()) throw unreadable;
  const nlohmann::json top = nlohmann::json::parse(text);
  if (!top.is_object() || !top.contains("streams") || !top["streams"].is_array()) throw unreadable;
  const nlohmann::json& streams = top["streams"];
  Probe result;
  const nlohmann::json* video = nullptr;
  for (const auto& stream : streams) {
    if (!stream.is_object()) throw unreadable;
    if (!video && isCodec(stream, "video")) video = &stream;
    if (isCodec(stream, "audio")) result.hasAudio = true;
  }
  if (!video) throw unreadable;
  auto integer = [&](const char* key) {
    auto it = video->find(key);
    if (it == video->end() || !it->is_number_integer()) throw unreadable;
    return it->get<int64_t>();
  };
  result.width = integer("width");
  result.height = integer("height");
  result.rotation = rotationOf(*video);
  if (((result.rotation % 180) + 180) % 180 == 90) std::swap(result.width, result.height);
  auto fps = video->find("r_frame_rate");
  if (fps == video->end() || !fps->is_string()) throw unreadable;
  result.fps = rate(fps->get<std::string>());
  if (auto frames = video->find("nb_frames"); frames != video->end() && frames->is_string()) {
    result.frames = support::parseInt(frames->get<std::string>());
  }
  return result;
}

}  // namespace film::Interpolate
