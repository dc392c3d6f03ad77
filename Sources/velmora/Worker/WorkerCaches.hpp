#pragma once
// The worker's seven model caches, one per family, sharing one budget and one floor.
#include <array>

#include "velmora/H3/H3Models.hpp"
#include "velmora/Ideogram4/Ideogram4Models.hpp"
#include "velmora/Krea2/Krea2Models.hpp"
#include "velmora/MOSSImage/MOSSModels.hpp"
#include "velmora/Music3/Music3Models.hpp"
#include "velmora/QwenImage/QwenImageModels.hpp"
#include "velmora/ZImage/ZImageModels.hpp"

namespace velmora {

struct WorkerCaches {
  H3Models h3;
  Ideogram4Models ideogram4;
  ZImageModels zimage;
  MOSSModels moss;
  QwenImageModels qwenImage;
  Krea2Models krea2;
  Music3Models music3;

  // The order of unloading lines and drops.
  std::array<FamilyCache*, 7> inOrder() {
    return {&h3, &ideogram4, &zimage, &moss, &qwenImage, &krea2, &music3};
  }
  void configure(bool keep, int64_t budget, int64_t floor, bool unified) {
    for (FamilyCache* cache : inOrder()) cache->configure(keep, budget, floor, unified);
  }
};

}  // namespace velmora
