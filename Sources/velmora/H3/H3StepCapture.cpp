/*
 * Records what the model was given and what it predicted at each step, and measures predictions
 * against a recorded run. During a render, `teacherInput` supplies a step's recorded latents and
 * `onModel` then turns the evaluation into a row of `steps`, rewriting the report each time.
 * `sweep` works apart from that state: it feeds recorded inputs to the model with one layer
 * swapped at a time. Both rely on the same step files and on `compare`, whose second argument is
 * the reference. Step files are required and their errors stop the run, while the JSON reports are
 * best effort.
 */
#include "velmora/H3/H3StepCapture.hpp"

#include <chrono>
#include <set>
#include <filesystem>

#include "H3/H3Prompt.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LowRankPlan.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/H3/H3RenderStage.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Filled by `readStep`, which converts every array to float32, so later arithmetic does not depend
// on the dtypes in the file.
struct StepFile {
  at::Tensor xVideo, xAudio, predVideo, predAudio, sigma;
};

// A recorded step with all five arrays, or an error naming the file.
StepFile readStep(const std::string& path) {
  if (!fs::exists(path)) throw h3::H3PromptError(path + ": no such step file");
  const auto file = core::loadSafeTensors(path);
  const auto array = [&](const char* name) {
    auto found = file.tensors.find(name);
    if (found == file.tensors.end()) throw h3::H3PromptError(path + " has no \"" + name + "\" array");
    return core::typedArray(found->second, path, name).to(at::kFloat);
  };
  return {array("x_video"), array("x_audio"), array("pred_video"), array("pred_audio"), array("sigma")};
}

// Keeps divisors away from zero. A NaN fails the comparison and passes through, so a broken
// prediction still shows up as NaN in the figures.
double floor30(double x) { return x <= 1e-30 ? 1e-30 : x; }

// Failures are dropped on purpose: a report that cannot be written must not end a long render or
// sweep.
void writeJSON(const fs::path& path, const json& value) {
  try {
    support::writeFileAtomically(path, value.dump(2) + "\n");
  } catch (const std::exception&) {
  }
}

}  // namespace

// Members are initialised in declaration order, so `teacherDir` is ready when `compareDir` falls
// back on it. The parameter `teacher` has been moved from by then and must not be read there.
H3StepCapture::H3StepCapture(std::optional<std::string> save, std::optional<std::string> teacher,
                             std::optional<std::string> compare, std::string out)
    : saveDir(std::move(save)),
      teacherDir(std::move(teacher)),
      compareDir(compare ? compare : teacherDir),
      out(std::move(out)) {
  if (saveDir) fs::create_directories(*saveDir);
}

std::string H3StepCapture::stepFile(const std::string& dir, int step) {
  // Two digits are a minimum: step 7 gives step_07 and step 123 gives step_123. The longest int
  // takes 11 characters, making 29 with the fixed text plus the terminator, so 32 is enough.
  char name[32];
  std::snprintf(name, sizeof name, "/step_%02d.safetensors", step);
  return dir + name;
}

json H3StepCapture::stats(const at::Tensor& array) {
  const at::Tensor x = array.to(at::kFloat);
  // The biased deviation divides by n, so a one-element array gives 0 where the unbiased form
  // would give NaN. The two counts become float only so that all six figures fit in one stack.
  const at::Tensor figures = at::stack({x.square().sum().sqrt(), x.std(/*unbiased=*/false), x.mean(),
                                        x.abs().max(), x.isnan().sum().to(at::kFloat),
                                        x.isinf().sum().to(at::kFloat)});
  const auto v = figures.contiguous();
  const float* f = v.data_ptr<float>();
  return {{"norm", f[0]}, {"std", f[1]}, {"mean", f[2]}, {"absmax", f[3]},
          {"nan", static_cast<int64_t>(f[4])}, {"inf", static_cast<int64_t>(f[5])}};
}

// With a = (3, 4) and b = (3, 0) the norms are 5 and 3: cosine 9/15 = 0.6, rel_l2 4/3,
// magnitude_ratio 5/3 and max_abs 4. Two all-zero arrays give cosine 0, not 1, because of the
// floored divisor.
json H3StepCapture::compare(const at::Tensor& aIn, const at::Tensor& bIn) {
  const at::Tensor a = aIn.to(at::kFloat), b = bIn.to(at::kFloat);
  const at::Tensor figures = at::stack({(a * b).sum(), a.square().sum().sqrt(), b.square().sum().sqrt(),
                                        (a - b).square().sum().sqrt(), (a - b).abs().max()})
                                 .to(at::kDouble)
                                 .contiguous();
  const double* f = figures.data_ptr<double>();
  const double na = f[1], nb = f[2];
  return {{"cosine", f[0] / floor30(na * nb)}, {"rel_l2", f[3] / floor30(nb)}, {"magnitude_ratio", na / floor30(nb)},
          {"max_abs", f[4]}};
}

std::optional<std::pair<at::Tensor, at::Tensor>> H3StepCapture::teacherInput(int step) const {
  if (!teacherDir) return std::nullopt;
  auto file = readStep(stepFile(*teacherDir, step));
  return std::make_pair(file.xVideo, file.xAudio);
}

void H3StepCapture::onModel(int step, float sigma, const at::Tensor& xv, const at::Tensor& xa, const at::Tensor& v1,
                            const at::Tensor& a1) {
  json record{{"step", step},          {"sigma", static_cast<double>(sigma)}, {"x_video", stats(xv)},
              {"x_audio", stats(xa)},  {"pred_video", stats(v1)},            {"pred_audio", stats(a1)}};
  if (compareDir) {
    // Read before this step is saved, so if both folders are the same the comparison uses the
    // earlier file. A missing reference throws here, before the step is saved or added to `steps`.
    const auto ref = readStep(stepFile(*compareDir, step));
    const json vs{{"pred_video", compare(v1, ref.predVideo)}, {"pred_audio", compare(a1, ref.predAudio)},
                  {"x_video", compare(xv, ref.xVideo)}, {"x_audio", compare(xa, ref.xAudio)}};
    record["vs_ref"] = vs;
    const auto fixed = [](const json& v, int digits) { return support::formatFixed(v.get<double>(), digits); };
    // The closing x cosine shows whether the inputs had already drifted apart; the prediction
    // figures reflect the model alone only when the inputs match.
    say("    vs ref: video pred cos " + fixed(vs["pred_video"]["cosine"], 6) + " rel " +
                  fixed(vs["pred_video"]["rel_l2"], 4) + " mag " + fixed(vs["pred_video"]["magnitude_ratio"], 4) +
                  ", audio pred cos " + fixed(vs["pred_audio"]["cosine"], 6) + " rel " +
                  fixed(vs["pred_audio"]["rel_l2"], 4) + ", x cos " + fixed(vs["x_video"]["cosine"], 6));
  }
  if (saveDir) {
    const std::string path = stepFile(*saveDir, step);
    try {
      core::saveSafeTensors(path, {{"x_video", xv},
                                   {"x_audio", xa},
                                   {"pred_video", v1.to(at::kFloat)},
                                   {"pred_audio", a1.to(at::kFloat)},
                                   {"sigma", at::full({1}, sigma, at::kFloat)}});
    } catch (const support::WriteError& e) {
      throw h3::H3PromptError(e.what());
    }
  }
  // Reached only once comparing and saving have succeeded. Rewriting the report at each step
  // leaves an interrupted render with the rows so far.
  steps.push_back(std::move(record));
  write();
}

void H3StepCapture::write() const {
  writeJSON(fs::path(out) / "steps.json",
            {{"teacher", teacherDir ? json(*teacherDir) : json(nullptr)},
             {"compare", compareDir ? json(*compareDir) : json(nullptr)},
             {"steps", steps}});
}

namespace {

// sweep.json's rows when it parses as an array of objects, else none.
json readRows(const fs::path& path) {
  try {
    json rows = json::parse(support::readFile(path));
    if (!rows.is_array()) return json::array();
    for (const auto& row : rows) {
      // One row that is not an object discards them all, so the sweep starts again and replaces
      // the file.
      if (!row.is_object()) return json::array();
    }
    return rows;
  } catch (const std::exception&) {
    return json::array();
  }
}

// A layer put back on the tower however its turn ends.
struct Replaced {
  h3::H3Transformer& model;
  std::string name;
  core::LinearPtr previous;
  ~Replaced() { model.replaceLinear(name, previous); }
};

}  // namespace

void H3StepCapture::sweep(h3::H3Transformer& model, const h3::H3Sampler& sampler,
                          const h3::H3Transformer::Conditioning& conditioning, const h3::H3Layout& layout,
                          const core::LowRankPlan& plan, const std::string& teacher, const std::vector<int64_t>& steps,
                          const std::string& out) {
  const fs::path file = fs::path(out) / "sweep.json";
  json rows = readRows(file);
  std::set<std::string> finished;
  for (const auto& row : rows) {
    // A row counts as finished by its layer name alone. The steps and plan behind it are not
    // compared, so a sweep with different ones needs another output folder.
    if (row.contains("layer") && row["layer"].is_string()) finished.insert(row["layer"].get<std::string>());
  }
  std::vector<std::pair<int64_t, StepFile>> recorded;
  // All recordings are loaded up front, so a missing or incomplete step file stops the sweep
  // before any evaluation.
  for (int64_t s : steps) recorded.emplace_back(s, readStep(stepFile(teacher, static_cast<int>(s))));
  const auto evaluate = [&](const std::string& label) {
    json entries = json::array();
    for (const auto& [s, a] : recorded) {
      const float sigma = a.sigma.item<float>();
      // Scaling by 1000 and back in float can alter the last bit of sigma, so simplifying it away
      // could change the model's input.
      const auto [video, audio] = model(a.xVideo, a.xAudio, (sigma * 1000.0f) / 1000.0f, sampler.audioScale(),
                                        conditioning, layout, sampler.shiftVideo, sampler.shiftAudio, false);
      const json pv = compare(video, a.predVideo), pa = compare(audio, a.predAudio);
      entries.push_back({{"step", s}, {"sigma", static_cast<double>(sigma)}, {"pred_video", pv}, {"pred_audio", pa}});
      say("  " + label + " step " + std::to_string(s) + ": video rel " +
                    support::formatFixed(pv["rel_l2"].get<double>(), 4) + " cos " +
                    support::formatFixed(pv["cosine"].get<double>(), 6) + " mag " +
                    support::formatFixed(pv["magnitude_ratio"].get<double>(), 4) + ", audio rel " +
                    support::formatFixed(pa["rel_l2"].get<double>(), 4));
    }
    return entries;
  };
  // The unmodified model's own distance from the recording, against which the rows of the replaced
  // layers have to be read.
  if (!finished.count("none")) {
    rows.push_back({{"layer", "none"}, {"steps", evaluate("none")}});
    writeJSON(file, rows);
  }
  std::vector<std::pair<std::pair<int64_t, std::string>, std::string>> order;
  for (const auto& [name, rank] : plan.layers) {
    try {
      // The sort key starts with a number, so 2 comes before 10, which sorting by name as text
      // would reverse. An unsuitable name is rejected here, before any layer is replaced.
      order.push_back({h3::H3Transformer::blockLinear(name), name});
    } catch (const std::invalid_argument&) {
      throw h3::H3PromptError("--sweep: " + name + " is not a linear layer of a main block");
    }
  }
  std::sort(order.begin(), order.end());
  for (const auto& [place, name] : order) {
    if (finished.count(name)) continue;
    const auto start = H3Render::Clock::now();
    const core::LinearPtr current = model.linear(name);
    std::optional<at::Tensor> bias;
    // The bias is carried over to the replacement only from a dense layer; for other kinds the
    // plan gets none.
    if (const auto* dense = dynamic_cast<const core::DenseLinear*>(current.get())) bias = dense->bias();
    const auto lowRank = plan.linear(name, bias, at::kBFloat16);
    // No row is written for a skipped layer, so a later sweep tries it again.
    if (!lowRank) continue;
    core::eval({lowRank->a(), lowRank->b()});
    json entries;
    {
      // `replaceLinear` installs the low-rank layer and returns the old one, which the guard puts
      // back at the closing brace. The next layer is thus measured on the original model, even if
      // `evaluate` throws.
      Replaced replaced{model, name, model.replaceLinear(name, lowRank)};
      entries = evaluate(name);
    }
    rows.push_back({{"layer", name}, {"rank", lowRank->rank()}, {"seconds", secondsSince(start)},
                    {"steps", entries}});
    // Saved after each layer, so an interrupted sweep resumes at the first layer without a row.
    writeJSON(file, rows);
  }
}

}  // namespace velmora
