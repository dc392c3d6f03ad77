#pragma once
// The node-graph API: catalogue, plan, prompt, queue, history, view and the WebSocket route.
#include "ServerCore/Folders.hpp"
#include "ServerCore/H3Plan.hpp"
#include "VelmoraServer/Hub.hpp"
#include "VelmoraServer/Router.hpp"
#include "VelmoraServer/Runner.hpp"

namespace server {

struct GraphRoutes {
  struct Listed {
    const char* method;
    const char* path;
    const char* what;
  };
  static void add(Router& router, Runner& runner, const Folders& folders);
  // What `add` registers, for people to read.
  static const std::vector<Listed>& listing();
  static JSONValue planJSON(const H3Plan& plan);
  // The /view redirect target; none for a missing filename or a bad type.
  static std::optional<std::string> viewLocation(const RequestContext& context);
  // The first WebSocket message of a client.
  static JSONValue greeting(const Runner& runner, const std::string& clientId);
};

}  // namespace server
