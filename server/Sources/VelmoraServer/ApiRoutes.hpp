#pragma once
// The REST family, registered once under each prefix: jobs, queue, status, worker, saved
// workflows, uploads and model downloads.
#include <string>

#include "ServerCore/Folders.hpp"
#include "ServerCore/WorkflowStore.hpp"
#include "VelmoraServer/Downloads.hpp"
#include "VelmoraServer/Router.hpp"
#include "VelmoraServer/Runner.hpp"

namespace server {

// A refused upload; the text is the answer's error.
struct UploadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ApiRoutes {
 public:
  ApiRoutes(Runner& runner, const Folders& folders, std::string workflows, Downloads& downloads)
      : runner_(runner), folders_(folders), workflows_(std::move(workflows)), downloads_(downloads) {}
  void add(Router& router, const std::string& prefix);
  // Checks and stores one upload; returns its name relative to the input folder.
  static std::string saveUpload(const std::string& name, const std::string& bytes, const Folders& folders);

 private:
  void addJobs(Router& router, const std::string& prefix);
  void addQueue(Router& router, const std::string& prefix);
  void addWorkflows(Router& router, const std::string& prefix);
  void addFiles(Router& router, const std::string& prefix);
  void addModels(Router& router, const std::string& prefix);
  JSONValue jobOrId(const std::string& id) const;

  Runner& runner_;
  const Folders& folders_;
  WorkflowStore workflows_;
  Downloads& downloads_;
};

}  // namespace server
