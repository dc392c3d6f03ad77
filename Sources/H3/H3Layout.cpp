/*
 * Lays the segments out end to end and gives every token its three coordinates. The constructor
 * does all the work in a fixed order: text, keyframes, references, audio, video. For each segment
 * append claims the index range and put writes the positions, so both must agree in count and
 * order. Keyframes, audio and video are timed from one origin behind the text and references,
 * which is why that origin is summed before the references are laid out.
 */
#include "H3/H3Layout.hpp"

#include <cmath>
#include <stdexcept>

namespace h3 {

const char* H3Layout::rawValue(Kind kind) {
  switch (kind) {
    case Kind::text: return "text";
    case Kind::cond: return "cond";
    case Kind::condAudio: return "cond_audio";
    case Kind::refImage: return "ref_img";
    case Kind::refAudio: return "ref_audio";
    case Kind::audio: return "audio";
    case Kind::video: return "video";
  }
  return "";
}

// Inverts rawValue by trying each kind in this list, so a new kind has to be added here as well as
// in the switch.
std::optional<H3Layout::Kind> H3Layout::kind(const std::string& raw) {
  for (Kind k : {Kind::text, Kind::cond, Kind::condAudio, Kind::refImage, Kind::refAudio, Kind::audio,
                 Kind::video})
    if (raw == rawValue(k)) return k;
  return std::nullopt;
}

// Centres the axis on 16 and scales it by its length relative to the square root of the area. For
// a 2 by 8 frame that root is 4: the columns fall at -16, 0, 16, 32 and the single row at 8. A
// remainder after division by the patch yields no position.
std::vector<double> H3Layout::axis(int64_t cells, int64_t patch, double sqrtArea) {
  int64_t n = cells / patch;
  std::vector<double> out;
  out.reserve(static_cast<size_t>(std::max<int64_t>(n, 0)));
  double a = static_cast<double>(cells);
  for (int64_t i = 0; i < n; ++i) out.push_back(((1 - a / sqrtArea) * 0.5 + (a / sqrtArea) / n * i) * 32);
  return out;
}

std::pair<std::vector<std::pair<double, double>>, std::vector<double>> H3Layout::frameGrid(int64_t h,
                                                                                           int64_t w) {
  double s = std::sqrt(static_cast<double>(h * w));
  std::vector<double> rows = axis(h, 2, s), columns = axis(w, 2, s);
  std::vector<std::pair<double, double>> cells;
  cells.reserve(rows.size() * columns.size());
  for (double r : rows)
    for (double c : columns) cells.emplace_back(r, c);
  return {cells, columns};
}

std::vector<double> H3Layout::videoTimeGrid(int64_t count, double origin) {
  std::vector<double> times;
  double t = origin;
  for (int64_t i = 0; i < count; ++i) {
    times.push_back(t);
    // A token sits at the start of the frames it covers. From origin 0 the times are 0, 5/3, 25/3,
    // 15, 65/3, then 85/3 as the cycle of five restarts.
    t += framesPerToken[i % 5] * kFrameTime;
  }
  return times;
}

void H3Layout::append(Kind kind, int64_t count) {
  segments.push_back({seqLen, seqLen + count, kind});
  seqLen += count;
}

void H3Layout::put(double t, double r, double c) {
  positions.push_back(t);
  positions.push_back(r);
  positions.push_back(c);
}

H3Layout::H3Layout(int64_t textLen_, int64_t latentT_, int64_t latentH_, int64_t latentW_, int64_t audioT_,
                   const std::vector<Reference>& refs, const std::vector<Keyframe>& keyframes)
    : textLen(textLen_), latentT(latentT_), latentH(latentH_), latentW(latentW_), audioT(audioT_) {
  // A width of at least 2 gives at least one patch column, which front() and back() below rely on.
  if (latentW < 2) throw std::invalid_argument("H3 layout: latentW " + std::to_string(latentW) + " is below 2");
  if (textLen < 0 || latentT < 0 || latentH < 0 || audioT < 0)
    throw std::invalid_argument("H3 layout: negative textLen, latentT, latentH or audioT");
  auto [cells, columns] = frameGrid(latentH, latentW);
  double first = columns.front(), last = columns.back();
  auto cellCount = static_cast<int64_t>(cells.size());

  append(Kind::text, textLen);
  for (int64_t i = 0; i < textLen; ++i) put(static_cast<double>(i), 0, 0);

  double o = static_cast<double>(textLen);
  // An audio reference takes its own length in time and an image takes 1. With 10 text tokens, one
  // image and 40 audio frames, o is 51.
  for (const Reference& ref : refs) {
    if (auto* audio = std::get_if<AudioReference>(&ref)) o += static_cast<double>(audio->latentT);
    else o += 1;
  }

  auto audioTokens = [&](int64_t count, double time) {
    // The same times are written twice, first at the first column and then at the last, hence the
    // doubled counts passed to append.
    for (int64_t m = 0; m < count; ++m) put(time + static_cast<double>(m), 0, first);
    for (int64_t m = 0; m < count; ++m) put(time + static_cast<double>(m), 0, last);
  };
  auto videoTokens = [&](int64_t frames, double origin) {
    for (double time : videoTimeGrid(frames, origin))
      for (auto [r, c] : cells) put(time, r, c);
  };

  for (const Keyframe& key : keyframes) {
    if (key.latentT < 0 || key.audioT < 0) throw std::invalid_argument("H3 layout: negative keyframe size");
    double q = o + static_cast<double>(key.frameIndex) * kFrameTime;
    if (key.latentT > 0) {
      append(Kind::cond, key.latentT * cellCount);
      videoTokens(key.latentT, q);
    }
    if (key.audioT > 0) {
      append(Kind::condAudio, 2 * key.audioT);
      audioTokens(key.audioT, q);
    }
  }

  // Walks the references again with the same steps that made up o, so the last one ends where the
  // audio and video begin. Change both loops together.
  double m0 = static_cast<double>(textLen);
  for (const Reference& ref : refs) {
    if (auto* audio = std::get_if<AudioReference>(&ref)) {
      if (audio->latentT < 0) throw std::invalid_argument("H3 layout: negative reference size");
      if (audio->latentT > 0) {
        append(Kind::refAudio, 2 * audio->latentT);
        audioTokens(audio->latentT, m0);
      }
      m0 += static_cast<double>(audio->latentT);
    } else {
      const auto& image = std::get<ImageReference>(ref);
      if (image.latentH < 0 || image.latentW < 0) throw std::invalid_argument("H3 layout: negative reference size");
      auto grid = frameGrid(image.latentH, image.latentW).first;
      append(Kind::refImage, static_cast<int64_t>(grid.size()));
      for (auto [r, c] : grid) put(m0, r, c);
      m0 += 1;
    }
  }

  // These two are appended even when empty, so segment() finds them in any layout.
  append(Kind::audio, 2 * audioT);
  audioTokens(audioT, o);
  append(Kind::video, latentT * cellCount);
  videoTokens(latentT, o);
}

// Returns the first match only; with several keyframes or references the others must be read from
// segments.
std::optional<H3Layout::Segment> H3Layout::segment(Kind kind) const {
  for (const Segment& s : segments)
    if (s.kind == kind) return s;
  return std::nullopt;
}

}  // namespace h3
