#pragma once
// The steps the still-image planners share: save nodes to the one model node, the side rule,
// the model-file check.
#include <string>
#include <vector>

#include "ServerCore/PlanInputs.hpp"

namespace server::plan {

struct ImageModel {
  std::string modelClass;  // "ZImage"
  std::string command;     // "zimage"
  std::string article;     // "a" or "an", for "images must come from a ZImage node"
  std::string title;       // "Z-Image", in the size and file messages
};

ModelNode findImageModel(const Graph& graph, const ImageModel& model);
// A multiple of 16 from 256 to 2048: "<name> <n>: <title> takes a multiple of 16 from 256 to 2048".
int64_t imageSide(const NodeInputs& inputs, const std::string& name, const std::string& title);
bool isImageSide(int64_t value);
// "seed must be 0 or more".
int64_t seed(const NodeInputs& inputs);
// "batch must be 1 to <max>".
int64_t batch(const NodeInputs& inputs, int64_t max);
// Only with a models folder: the first missing entry fails "<title> needs <file> in the models folder".
void requireFiles(const NodeInputs& inputs, const Folders& folders, const std::vector<std::string>& files,
                  const std::string& title);
// The Z-Image and Krea 2 shape: prompt, width, height, seed and batch.
H3Plan promptSizeSeedBatch(const Graph& graph, const Folders& folders, const ImageModel& model,
                           const std::vector<std::string>& files, int64_t maxBatch);
H3Plan imagePlan(const ImageModel& model, const ModelNode& node, std::vector<std::string> args);

}  // namespace server::plan
