/*
 * Keeps a sample of hidden-state rows from one forward call and writes it to a folder of its own.
 * make decides from the environment whether to trace and ties the call to its provenance record;
 * the constructor picks the rows and creates the folder. Each observe then holds the picked rows
 * in memory under a block name, and finish writes them all. A trace dropped before finish leaves
 * its folder behind without data, and a new trace for the same folder is refused.
 */
#include "H3/H3BlockTrace.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "Support/AtomicFile.hpp"
#include "Support/Uuid.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/StoredTensor.hpp"

namespace h3 {
namespace {

using Kind = H3Layout::Kind;
// This order fixes the order of the samples in layout.json and of the rows in each tensor file;
// validateSmallCapture also looks entries up by their position here.
constexpr Kind kKinds[] = {Kind::text, Kind::cond, Kind::condAudio, Kind::refImage, Kind::refAudio, Kind::audio,
                           Kind::video};
constexpr size_t kSamplesPerKind = 256;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("H3 block trace: " + what); }

}  // namespace

// The variable is read once and copied, so later changes to the environment have no effect in this
// process.
std::optional<std::string> H3BlockTrace::root() {
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    if (const char* v = std::getenv("VELMORA_H3_BLOCK_TRACE")) return std::string(v);
    return std::nullopt;
  }();
  return value;
}

std::unique_ptr<H3BlockTrace> H3BlockTrace::make(const H3Layout& layout, float sigma, int64_t call) {
  auto base = root();
  if (!base) return nullptr;
  char name[32];
  // Call 7 gives call_0007. Numbers past 9999 just get longer, and even the longest 64-bit value
  // fits in the 32 bytes.
  std::snprintf(name, sizeof name, "call_%04lld", static_cast<long long>(call));
  const char* file = std::getenv("VELMORA_H3_TRACE_PROVENANCE");
  if (!file) fail("VELMORA_H3_TRACE_PROVENANCE is not set");
  std::ifstream in(file);
  if (!in) fail("cannot read the provenance file " + std::string(file));
  // With exceptions turned off, malformed JSON comes back as a discarded value, so it is reported
  // below with the file's name.
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("states") || !doc["states"].is_array() ||
      !doc.contains("shared") || !doc["shared"].is_object() || !doc.contains("run_manifest") ||
      !doc["run_manifest"].is_string())
    fail("the provenance file " + std::string(file) + " is not an object with states, shared and run_manifest");
  const auto& states = doc["states"];
  if (call < 0 || call >= static_cast<int64_t>(states.size()) || !states[static_cast<size_t>(call)].is_object())
    fail("the provenance file " + std::string(file) + " has no state for call " + std::to_string(call));
  const auto& state = states[static_cast<size_t>(call)];
  // The negated comparison also rejects NaN. The tolerance absorbs float rounding: 0.7 held as a
  // float is off by about 1.2e-8.
  if (!state.contains("sigma") || !state["sigma"].is_number() ||
      !(std::fabs(state["sigma"].get<double>() - static_cast<double>(sigma)) <= 1e-7))
    fail("the provenance state of call " + std::to_string(call) + " in " + std::string(file) +
         " does not have the forward's sigma");
  // The shared fields are copied and this call's state is added beside them, replacing any shared
  // field named state.
  nlohmann::json provenance = doc["shared"];
  provenance["state"] = state;
  return std::make_unique<H3BlockTrace>(std::filesystem::path(*base) / name, layout, sigma, provenance,
                                        doc["run_manifest"].get<std::string>(), call);
}

H3BlockTrace::H3BlockTrace(std::filesystem::path dir, const H3Layout& layout, float sigma, nlohmann::json provenance,
                           std::string runManifest, int64_t call)
    : directory(std::move(dir)) {
  if (std::filesystem::exists(directory)) fail("the folder " + directory.string() + " exists already");
  if (layout.seqLen > std::numeric_limits<int32_t>::max()) fail("sequence positions do not fit in 32 bits");
  nlohmann::json segments = nlohmann::json::array(), samples = nlohmann::json::array();
  for (const auto& s : layout.segments)
    segments.push_back({{"kind", H3Layout::rawValue(s.kind)}, {"start", s.start}, {"stop", s.stop}});
  for (Kind kind : kKinds) {
    std::vector<int64_t> positions;
    for (const auto& s : layout.segments)
      if (s.kind == kind)
        for (int64_t i = s.start; i < s.stop; ++i) positions.push_back(i);
    const size_t n = positions.size(), m = std::min(n, kSamplesPerKind);
    std::vector<int64_t> kept;
    // Picks are spread evenly over all segments of the kind taken together. With 1000 positions
    // and 256 picks they are 0, 3, 7 and so on up to 996; with 256 or fewer, every position is
    // kept. A kind without positions never reaches the division and gets an empty list.
    for (size_t i = 0; i < m; ++i) kept.push_back(positions[n * i / m]);
    for (int64_t p : kept) indices.push_back(static_cast<int32_t>(p));
    samples.push_back({{"kind", H3Layout::rawValue(kind)}, {"indices", kept}});
  }
  metadata = {{"sigma", static_cast<double>(sigma)}, {"seq_len", layout.seqLen}, {"provenance", provenance},
              {"run_manifest", runManifest},        {"call", call},            {"segments", segments},
              {"samples", samples}};
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) fail("cannot create the folder " + directory.string() + ": " + error.message());
}

// Observing the same block name again replaces its earlier rows. dtype and width are stored once
// per trace, so they describe the latest observation.
void H3BlockTrace::observe(const at::Tensor& hidden, const std::string& block) {
  if (hidden.dim() != 2 || hidden.size(0) != metadata["seq_len"].get<int64_t>())
    fail("hidden state " + std::to_string(hidden.dim()) + "-dimensional or not seq_len rows at " + block);
  // index_select makes a copy, so the kept rows do not change when the caller later modifies
  // hidden in place.
  at::Tensor rows = hidden.index_select(0, at::tensor(indices, at::kInt).to(at::kLong)).contiguous();
  core::eval(rows);
  arrays[block] = rows;
  metadata["dtype"] = std::string(core::dtypeName(hidden.scalar_type()));
  metadata["width"] = hidden.size(1);
}

void H3BlockTrace::finish() {
  try {
    for (const auto& [name, rows] : arrays) core::saveSafeTensors(directory / (name + ".safetensors"), {{"rows", rows}});
    // The layout goes last, so it is written only after every tensor save has returned. Block
    // names serve directly as file names.
    support::writeFileAtomically(directory / "layout.json", metadata.dump(2));
  } catch (const support::WriteError& e) {
    fail(e.what());
  }
}

void H3BlockTrace::validateSmallCapture() {
  const auto dir = std::filesystem::temp_directory_path() / support::uuidV4();
  // Removes the temporary folder on every way out of the scope, including a failed expectation
  // that throws; the error code keeps the destructor itself from throwing.
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      std::error_code e;
      std::filesystem::remove_all(path, e);
    }
  } remove{dir};
  auto expect = [](bool ok, const std::string& what) {
    if (!ok) fail("self-test: " + what);
  };
  H3Layout layout(2, 2, 2, 2, 1, {H3Layout::ImageReference{2, 2}, H3Layout::ImageReference{2, 2}});
  H3BlockTrace trace(dir / "call_0000", layout, 1, nlohmann::json::object(), "", 0);
  at::Tensor x = at::arange(3 * layout.seqLen, at::kFloat).reshape({layout.seqLen, 3}).to(at::kBFloat16);
  trace.observe(x, "block_00");
  at::Tensor stored = trace.arrays.at("block_00").to(at::kFloat);
  // Changes the source after the observation: if the trace shared memory with x, the file would
  // hold the raised values and differ from the copy taken above.
  x.add_(1);
  expect(trace.metadata["dtype"] == "bfloat16" && trace.metadata["width"] == 3, "dtype and width");
  trace.finish();
  auto file = core::loadSafeTensors(trace.directory / "block_00.safetensors");
  expect(at::equal(file.tensors.at("rows").array.to(at::kFloat), stored), "the stored rows are a snapshot");
  const auto& samples = trace.metadata["samples"];
  // Entry 3 is refImage, where both reference images must merge into one list. Entry 2 is
  // condAudio, which this layout lacks but which must still appear with an empty list.
  expect(samples[3]["kind"] == "ref_img" && samples[3]["indices"] == nlohmann::json({2, 3}), "ref_img samples");
  expect(samples[2]["kind"] == "cond_audio" && samples[2]["indices"].empty(), "cond_audio samples");
  std::cout << "H3 bounded block trace repeated/empty segments and snapshot ownership PASS" << std::endl;
}

}  // namespace h3
