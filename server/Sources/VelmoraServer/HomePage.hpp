#pragma once
// The server's own page at "/" when the web folder has no index.html: what runs here, its queue,
// its folders and the graph API's routes.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraServer/Router.hpp"

namespace server {

struct HomePage {
  struct Facts {
    std::string version;
    bool paused = false;
    bool rendering = false;
    size_t waiting = 0;
    std::vector<std::pair<std::string, std::string>> folders;  // label, path
    bool token = false;
  };

  static Response page(const Facts& facts);
  // Answers GET and HEAD of "/" that nothing inside it answered, with the facts of that moment.
  static Middleware middleware(std::function<Facts()> facts);
};

}  // namespace server
