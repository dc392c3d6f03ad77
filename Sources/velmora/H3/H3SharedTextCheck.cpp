/*
 * Runs `H3SharedText::resolve` through its inactive, save and load routes on a 2-row fixture, then
 * through inputs it must refuse. The cases share one pair on disk, so their order matters: the
 * save creates it, the load and the mismatch cases read it, and the last case overwrites its
 * sidecar. Any expectation that fails throws, and the folder is removed on the way out.
 */
#include "velmora/H3/H3SharedTextCheck.hpp"

#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>

#include "Support/Uuid.hpp"
#include "velmora/H3/H3SharedText.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3SharedTextCheck {
namespace fs = std::filesystem;

namespace {

using H3SharedText::Environment;

// Removal takes an error code instead of throwing, since the destructor may run while a failed
// expectation is already unwinding the stack.
struct Folder {
  fs::path path = fs::temp_directory_path() / support::uuidV4();
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

[[noreturn]] void fail(const std::string& what) { throw SmokeError("H3 shared text check: " + what); }

}  // namespace

void run(const std::function<void(const std::string&)>& say) {
  const Folder folder;
  const std::string pair = (folder.path / "shared.safetensors").string();
  const at::Tensor raw = at::ones({2, 4}, at::kFloat);
  const std::vector<int> tags{0, 1};
  // The values 0 to 5 are exact in bfloat16, so the round trip can be compared for equality with
  // no tolerance.
  const at::Tensor text = at::arange(6, at::kFloat).view({2, 3}).to(at::kBFloat16);
  const auto quiet = [](const std::string&) {};
  const auto never = []() -> at::Tensor { fail("the load computed the refined text"); };

  int computed = 0;
  const at::Tensor inactive = H3SharedText::resolve(raw, tags, 3, {}, [&] { return ++computed, text; }, quiet);
  if (computed != 1 || inactive.sizes() != at::IntArrayRef{2, 3}) fail("inactive resolve did not compute once");
  const Environment saving{{"VELMORA_H3_TEXT_SAVE", pair}, {"VELMORA_H3_TEXT_ID", "fixture"}};
  H3SharedText::resolve(raw, tags, 3, saving, [&] { return text; }, quiet);
  const Environment loading{{"VELMORA_H3_TEXT_LOAD", pair}, {"VELMORA_H3_TEXT_ID", "fixture"}};
  const at::Tensor loaded = H3SharedText::resolve(raw, tags, 3, loading, never, quiet);
  if (!loaded.to(at::kFloat).equal(text.to(at::kFloat))) fail("the loaded text differs from the saved one");

  // Any `std::exception` counts as a refusal, whatever its message. `fail` is called after the
  // `try` block, so its own error is not mistaken for one.
  const auto refused = [&](const std::string& what, const at::Tensor& r, const std::vector<int>& t, int64_t width,
                           const Environment& environment) {
    try {
      H3SharedText::resolve(r, t, width, environment, [&] { return text; }, quiet);
    } catch (const std::exception&) {
      return;
    }
    fail(what + " was accepted");
  };
  refused("a changed raw input", raw + 1, tags, 3, loading);
  // Still two tags for two rows, so the count check in `resolve` passes and the stored tags
  // themselves must be compared.
  refused("a changed tag", raw, {1, 1}, 3, loading);
  refused("another text width", raw, tags, 4, loading);
  refused("another identity", raw, tags, 3, {{"VELMORA_H3_TEXT_LOAD", pair}, {"VELMORA_H3_TEXT_ID", "other"}});
  refused("an existing destination", raw, tags, 3, saving);
  refused("capture-only without a save path", raw, tags, 3, {{"VELMORA_H3_TEXT_CAPTURE_ONLY", "1"}});
  refused("a load without an identity", raw, tags, 3, {{"VELMORA_H3_TEXT_LOAD", pair}});
  // Must come last, because every load case above needs the intact sidecar to reach the mismatch
  // it is meant to test.
  std::ofstream(pair + ".json", std::ios::trunc) << "[]";
  refused("metadata that is not an object", raw, tags, 3, loading);
  say("H3 shared refined text round-trip, mismatch and overwrite checks PASS");
}

}  // namespace velmora::H3SharedTextCheck
