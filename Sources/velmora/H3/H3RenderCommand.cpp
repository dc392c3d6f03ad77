// `velmora h3`: the options, the developer harness's check of the environment, the command
// line's memory policy (a cap with --memory-gb, else the cache capped on unified memory), the
// render with a cache that frees each model after its stage, and the cap's verdict.
#include <cstdlib>
#include <limits>

#include "H3/H3ForwardRepeat.hpp"
#include "velmora/H3/H3MemoryCap.hpp"
#include "velmora/H3/H3Render.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/ProgressLine.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Worker/Worker.hpp"

namespace velmora::H3Render {

void run(const std::vector<std::string>& args) {
  const Options options = parse(args);
  const bool base = !options.refine && !options.window && !options.refineWindow && !options.baseLatents;
  h3::H3ForwardRepeat::validate(h3::processEnvironment(), options.teacher.has_value(), base,
                                options.firstBlockCache);
  if (std::getenv("VELMORA_MLX_CACHE_GB") && !options.memoryGB)
    throw SmokeError("VELMORA_MLX_CACHE_GB requires --memory-gb");
  int64_t budget = std::numeric_limits<int64_t>::max();
  if (options.memoryGB) {
    MemoryCap::set(*options.memoryGB);
    budget = static_cast<int64_t>(*options.memoryGB * 1e9);
  } else if (Worker::deviceMemory().unified) {
    Worker::capCache(8);
  }
  H3Models models;
  models.configure(false, budget, 8'589'934'592, false);
  render(options, models, commandLineProgress());
  if (options.memoryGB) MemoryCap::verdict();
}

}  // namespace velmora::H3Render

namespace velmora {

void runH3Render(const CommandArgs& args) { H3Render::run(args); }

}  // namespace velmora
