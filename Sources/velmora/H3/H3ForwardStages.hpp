#pragma once
// What h3-forward's steps share: the options, the dump's files read once, the layout and the
// loaded DiT, and the checks that run before and after its one forward.
#include <ATen/ATen.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "H3/H3Layout.hpp"
#include "H3/H3Transformer.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/H3/H3DumpArgs.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/Program/ReportLines.hpp"

namespace velmora::H3Forward {

struct Options {
  std::string dump, checkpoint, blocks, save, pdd;
  int64_t call = 0;
  core::Int8Storage storage = core::Int8Storage::resident;
  std::vector<H3Render::WeightedFile> loras;
};
// Pairs of a flag and its value; "--dump" is required.
Options parseOptions(const std::vector<std::string>& args);
// The command: prints its lines; throws for a missing or malformed input.
void run(const std::vector<std::string>& args);

struct Session {
  Options options;
  Ideogram4Parity::Dump dump;
  H3DumpArgs args;
  Ideogram4Parity::Arrays cond, call;
  // Empty when the optional file is absent or would not load.
  Ideogram4Parity::Arrays blocks, condRows;
  std::string callName;
  std::optional<h3::H3Layout> layout;
  std::unique_ptr<h3::H3Transformer> dit;

  explicit Session(Options o);
  const nlohmann::json& run() const { return dump.run(); }
};

// printf into a line.
template <typename... Values>
std::string format(const char* pattern, Values... values) {
  char line[512];
  std::snprintf(line, sizeof line, pattern, values...);
  return line;
}
// The largest magnitude in float32 (0 for no elements).
float peak(const at::Tensor& t);
// The rows first + count·i ..< first + count·(i + 1) of axis 0 for each index i, in order.
at::Tensor frameRows(const at::Tensor& t, const std::vector<int64_t>& indices, int64_t first, int64_t count);
// An array's values as 32-bit floats.
std::vector<float> floats(const at::Tensor& t);

// The PDD adaLN rebase of blocks 0 and 49 against the dump's differences (with --pdd only).
void rebaseCheck(const Session& s);
// The pose control: our pose video's latent against the reference, then the control patch on
// the DiT over the reference's control rows. Only with poses and the reference control inputs.
void poseControl(Session& s);
// The adaLN time path against the call's adaln file.
void timePath(const Session& s, const h3::H3Transformer::Trace& trace);
// The first control block's skip against the reference, whole and per segment.
void controlSkip(const Session& s, const h3::H3Transformer::Trace& trace);
// One cosine line per captured block output, with the cosine of each segment.
void blockLines(const Session& s, const h3::H3Transformer::Trace& trace);
// "--save": the forward's outputs and what the trace recorded.
void saveTrace(const Session& s, const h3::H3Transformer::Trace& trace, const at::Tensor& video,
               const at::Tensor& audio);

}  // namespace velmora::H3Forward
