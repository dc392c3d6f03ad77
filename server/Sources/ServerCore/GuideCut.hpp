#pragma once
// Cuts the last frames (and their sound) of a guide video into a job's run folder with ffprobe
// and ffmpeg, and gives the worker options that point the render at the cut.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerCore/H3Plan.hpp"

namespace server::GuideCut {

// The only frame rate a guide may have, and the rate at which frame numbers become times.
inline constexpr int fps = 24;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
  std::string description() const { return what(); }
};

// "--first-frame" dir "--guide-frames" n, then "--guide-audio" when the guide takes its audio.
std::vector<std::string> flags(const H3Plan::Guide& guide, const std::string& dir);
// Writes video.u8, frame_000.ppm and, with audio, audio.wav into a fresh folder dir. Once
// `cancelled` answers true the running tool's group is killed and the cut fails.
void cut(const H3Plan::Guide& guide, const std::string& dir, const std::function<bool()>& cancelled = {});
// Runs the tool through /usr/bin/env and gives its standard output; a cancel kills its group and
// fails with "guide: <tool> cancelled".
std::string run(const std::string& tool, const std::vector<std::string>& arguments,
                const std::function<bool()>& cancelled = {});

}  // namespace server::GuideCut
