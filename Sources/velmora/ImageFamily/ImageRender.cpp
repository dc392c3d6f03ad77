/*
 * Runs one batch through text encoding, sampling and decoding, then writes the pictures and their
 * record. The member's hooks do the model work, while the code here fixes their order, times them,
 * reports progress and checks for cancellation. Sigmas from the DiT hook set the step count, the
 * shared noise is split per image, and the latents wait in a list until the decoder is loaded.
 * Nothing is written to the output folder's images until the whole batch has decoded, and the
 * record follows them.
 */
#include "velmora/ImageFamily/ImageRender.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>

#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Program/StageUnits.hpp"

namespace velmora::ImageRender {
namespace {

using H3Render::Progress;

void writeRecord(const std::string& path, const nlohmann::json& record) {
  support::writeFileAtomically(path, record.dump(2), 0644, core::Cancellation::check);
}

void writeRGB(const at::Tensor& image, const std::string& path) {
  core::RGBImage::fromFloatArray(image).writePNG(path);
}

}  // namespace

double Timer::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

at::Tensor noise(uint64_t seed, int64_t batch, int64_t channels, int64_t h, int64_t w) {
  std::vector<float> values = core::TorchGenerator(seed).randn(batch * channels * h * w);
  // from_blob does not own its memory, so the clone is needed: the vector is freed on return.
  return at::from_blob(values.data(), {batch, channels, h, w}, at::kFloat).clone();
}

std::string stepLine(int64_t image, int64_t index, int64_t steps, int64_t batch, double seconds) {
  // Steps count across the whole batch: image 1, index 2 with 20 steps and a batch of 2 gives 1 *
  // 20 + 2 + 1, shown as "step 23/40" and "(image 2/2)".
  std::string line = "  step " + std::to_string(image * steps + index + 1) + "/" +
                     std::to_string(steps * batch) + " " + fixed(seconds, 2) + "s";
  if (batch >= 2) line += " (image " + std::to_string(image + 1) + "/" + std::to_string(batch) + ")";
  return line;
}

void printPeak() {
  say("peak " + fixed(static_cast<double>(core::memory::peakMemory()) / 1e9, 1) + " GB");
}

void checkTextWidth(const std::string& encoder, int64_t written, const std::string& dit, int64_t read) {
  if (written != read) {
    throw SmokeError("the text encoder " + encoder + " writes states " + std::to_string(written) + " wide; the DiT " +
                     dit + " reads " + std::to_string(read));
  }
}

// Before any model loads, so that a mismatched pair fails naming both files.
void checkTextWidths(const Member& m) {
  std::error_code ec;
  // A missing hook, a missing file or an unreadable width skips the comparison instead of failing.
  // The error_code overload keeps the existence test from throwing.
  if (!m.encoderWidth || !m.ditTextWidth || !std::filesystem::exists(m.encoderPath, ec)) return;
  const auto written = m.encoderWidth(m.encoderPath);
  if (!written) return;
  for (const auto& dit : m.ditPaths) {
    if (!std::filesystem::exists(dit, ec)) continue;
    if (const auto read = m.ditTextWidth(dit)) checkTextWidth(m.encoderPath, *written, dit, *read);
  }
}

std::optional<std::string> earlierImages(const std::string& out, int64_t batch) {
  std::vector<int64_t> numbers;
  std::error_code error;
  // A folder that cannot be opened sets the error and yields no names, so this report never fails
  // a render for that reason.
  for (std::filesystem::directory_iterator it(out, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("image_") || !name.ends_with(".png")) continue;
    // The prefix and suffix take 10 characters: "image_12.png" has 12, leaving the 2 digits "12".
    const std::string digits = name.substr(6, name.size() - 10);
    const auto n = support::parseUnsigned(digits);
    // Leading zeros and plus signs are refused because the render never writes such names, so
    // image_03.png is not listed. The upper bound keeps the cast below in range.
    if (n && !digits.empty() && digits.front() != '0' && digits.front() != '+' && *n > static_cast<uint64_t>(batch) &&
        *n <= static_cast<uint64_t>(INT64_MAX)) {
      numbers.push_back(static_cast<int64_t>(*n));
    }
  }
  if (numbers.empty()) return std::nullopt;
  // Directory order is unspecified; sorting numbers rather than names puts image_10.png after
  // image_9.png.
  std::sort(numbers.begin(), numbers.end());
  std::string names;
  for (int64_t n : numbers) names += (names.empty() ? "" : ", ") + ("image_" + std::to_string(n) + ".png");
  return out + " holds " + names + " of an earlier render";
}

void render(const Member& m, FamilyCache& cache, const std::function<void()>& dropDiT,
            const H3Render::ProgressCallback& progress) {
  // A mismatched pair fails before the output folder is created.
  checkTextWidths(m);
  support::checkWritable(m.out);
  std::filesystem::create_directories(m.out);
  const Timer total;
  if (m.beforeTextEncoder) m.beforeTextEncoder();
  progress(Progress::stage("text encoder", 0));
  if (m.makeRoom) m.makeRoom(m.encoderPath);
  {
    const Timer stage;
    m.encode(stage);
  }
  // The encode hook has released the encoder by now, so its cached memory can be given back before
  // the DiT loads.
  core::memory::clearCache();
  core::Cancellation::check();
  if (m.afterTextEncoder) m.afterTextEncoder();

  progress(Progress::stage("DiT", 0));
  const Timer ditStage;
  const std::vector<float> sigmas = m.loadDiT();
  // The list holds both ends of every step, so 21 sigmas make 20 steps; the hook must return at
  // least one value.
  const int64_t steps = static_cast<int64_t>(sigmas.size()) - 1;
  // Drawn once for the batch, with image i taking slice i. At a downscale of 16, a 1024 pixel side
  // becomes 64.
  const at::Tensor initial =
      noise(m.seed, m.batch, m.channels, m.height / m.downscale, m.width / m.downscale);
  std::vector<at::Tensor> latents;
  for (int64_t i = 0; i < m.batch; ++i) {
    auto clock = std::chrono::steady_clock::now();
    // The callback refers to this iteration's clock and index, so a sampler must not keep it after
    // returning.
    const StepDone onStep = [&](int64_t index) {
      const auto now = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(now - clock).count();
      say(stepLine(i, index, steps, m.batch, seconds));
      progress(Progress::step("base", i * steps + index + 1, steps * m.batch, seconds));
      // Restarted after the reports, so the time they take is not charged to the next step.
      clock = std::chrono::steady_clock::now();
    };
    at::Tensor latent = m.sample(initial[i], sigmas, onStep);
    core::Cancellation::check();
    core::eval(latent);
    core::checkFinite(latent, "DiT");
    latents.push_back(std::move(latent));
  }
  say("sampled " + std::to_string(m.batch) + " image(s), " + std::to_string(steps) + " steps each, in " +
      fixed(ditStage.seconds(), 1) + "s");
  // The latents are already evaluated, so the DiT can go before the decoder loads and the two need
  // not share memory.
  if (!cache.keep) {
    dropDiT();
    core::memory::clearCache();
  }

  // One count spans the batch: 4 latents at 10 units each report out of 40.
  StageUnits units(progress, "decode", m.decodeUnits * static_cast<int64_t>(latents.size()), "blocks");
  const Timer decodeStage;
  m.loadDecoder();
  // Every image is decoded and checked before the first is written, so that a batch with one
  // overflowing image leaves no PNG behind.
  std::vector<at::Tensor> decoded;
  for (const at::Tensor& latent : latents) {
    at::Tensor image = m.decode(latent, units.pass(m.decodeUnits));
    core::eval(image);
    core::Cancellation::check();
    core::checkFinite(image, "decode");
    decoded.push_back(std::move(image));
  }
  units.finish();
  std::vector<std::string> images;
  for (size_t n = 0; n < decoded.size(); ++n) {
    const std::string name = "image_" + std::to_string(n + 1) + ".png";
    (m.writeImage ? m.writeImage : writeRGB)(decoded[n], outputPath(m.out, name));
    images.push_back(name);
  }
  std::string joined;
  for (const auto& name : images) joined += (joined.empty() ? "" : ", ") + name;
  say("decoded in " + fixed(decodeStage.seconds(), 1) + "s: " + joined);
  // Runs after this batch is written and names numbers above its size, so the new pictures are not
  // listed.
  if (auto earlier = earlierImages(m.out, m.batch)) say(*earlier);

  // The member's keys go in first, so a family key of the same name overwrites them.
  nlohmann::json record = m.record;
  std::vector<double> wide(sigmas.begin(), sigmas.end());
  record["model"] = m.word;
  record["width"] = m.width;
  record["height"] = m.height;
  record["seed"] = m.seed;
  record["batch"] = m.batch;
  record["steps"] = steps;
  record["sigmas"] = wide;
  record["images"] = images;
  record["seconds"] = total.seconds();
  // Written after the last picture, so a failure or cancellation before this point leaves no new
  // record.
  writeRecord(outputPath(m.out, "run.json"), record);
  say(m.word + ": " + m.out + " in " + fixed(total.seconds(), 1) + "s");
}

}  // namespace velmora::ImageRender
