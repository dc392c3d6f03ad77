#pragma once
// The joint token sequence of one H3 forward: the order and size of its segments (text,
// keyframe conditions, references, audio, video) and the (time, row, column) rotary position
// of every token. Time counts audio latent frames (40 a second; a video frame is 5/3 of one).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace h3 {

class H3Layout {
 public:
  enum class Kind { text, cond, condAudio, refImage, refAudio, audio, video };
  static const char* rawValue(Kind kind);
  static std::optional<Kind> kind(const std::string& raw);

  struct Segment {
    int64_t start = 0, stop = 0;
    Kind kind = Kind::text;
    int64_t count() const { return stop - start; }
  };
  struct ImageReference {
    int64_t latentH = 0, latentW = 0;
  };
  struct AudioReference {
    int64_t latentT = 0;
  };
  using Reference = std::variant<ImageReference, AudioReference>;
  struct Keyframe {
    int64_t frameIndex = 0, latentT = 0, audioT = 0;
  };

  static constexpr double framesPerToken[5] = {1, 4, 4, 4, 4};
  static constexpr double kFrameTime = 1.6666666666666667;

  // Throws std::invalid_argument for latentW < 2 (audio tokens sit at the first and last video
  // column) or a negative count.
  H3Layout(int64_t textLen, int64_t latentT, int64_t latentH, int64_t latentW, int64_t audioT,
           const std::vector<Reference>& refs = {}, const std::vector<Keyframe>& keyframes = {});

  int64_t textLen = 0, latentT = 0, latentH = 0, latentW = 0, audioT = 0;
  std::vector<Segment> segments;
  int64_t seqLen = 0;
  std::vector<double> positions;  // 3 per token: time, row, column

  std::optional<Segment> segment(Kind kind) const;

  static std::vector<double> axis(int64_t cells, int64_t patch, double sqrtArea);
  // (row, column) of every patch of one latent frame, row-major, and the column positions.
  static std::pair<std::vector<std::pair<double, double>>, std::vector<double>> frameGrid(int64_t h,
                                                                                         int64_t w);
  static std::vector<double> videoTimeGrid(int64_t count, double origin);

 private:
  void append(Kind kind, int64_t count);
  void put(double t, double r, double c);
};

}  // namespace h3
