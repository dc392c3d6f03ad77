#pragma once
// A temporary input folder and models folder for planner tests, and short ways to build graphs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ServerCore/Folders.hpp"
#include "ServerCore/H3Plan.hpp"
#include "ServerCore/JSONValue.hpp"
#include "ServerCore/Prompt.hpp"
#include "ServerCore/PromptError.hpp"
#include "ServerCore/TempFolder.hpp"

namespace server {
inline void PrintTo(const PromptError& error, std::ostream* out) {
  *out << "PromptError(" << error.message();
  for (const auto& [id, messages] : error.nodeErrors()) {
    for (const auto& message : messages) *out << "; " << id << ": " << message;
  }
  *out << ")";
}
}  // namespace server

struct PlanWorld {
  TempFolder temp;
  server::Folders folders;

  PlanWorld() {
    folders.input = temp.str() + "/input";
    folders.output = temp.str() + "/output";
    folders.models = temp.str() + "/models";
    std::filesystem::create_directories(folders.input);
    std::filesystem::create_directories(*folders.models);
  }
  // A file in the input folder; gives the path a plan names it by.
  std::string input(const std::string& name) const {
    temp.write("input/" + name, "x");
    return folders.input + "/" + name;
  }
  // A file below the models folder; gives its full path.
  std::string model(const std::string& relative) const {
    temp.write("models/" + relative, "x");
    return *folders.models + "/" + relative;
  }
  void models(const std::vector<std::string>& files) const {
    for (const auto& file : files) model(file);
  }
  server::Folders withoutModels() const {
    auto copy = folders;
    copy.models.reset();
    return copy;
  }
};

inline server::PromptNode node(std::string classType, server::JSONValue::Object inputs = {}) {
  server::PromptNode node;
  node.classType = std::move(classType);
  node.inputs = std::move(inputs);
  return node;
}

inline server::JSONValue link(const std::string& id, double slot = 0) { return server::JSONValue::array({id, slot}); }

// The planner's refusal, or a failure when it planned.
inline server::PromptError refusal(const std::function<void()>& plan) {
  try {
    plan();
  } catch (const server::PromptError& error) {
    return error;
  }
  ADD_FAILURE() << "planned without a refusal";
  return server::PromptError("");
}

#define EXPECT_REFUSED(call, nodeId, text) \
  EXPECT_EQ(refusal([&] { (void)(call); }), server::PromptError::node(nodeId, text))
