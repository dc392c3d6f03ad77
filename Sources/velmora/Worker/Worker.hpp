#pragma once
// `velmora worker`: render jobs read as JSON lines from standard input, one at a time on the
// main thread, with models kept loaded between them; events on standard output.
#include <string>
#include <vector>

#include "velmora/Worker/DeviceMemory.hpp"
#include "velmora/Worker/EventWriter.hpp"
#include "velmora/Worker/WorkerCaches.hpp"
#include "velmora/Worker/WorkerInbox.hpp"
#include "velmora/Worker/WorkerJobs.hpp"

namespace velmora {

class Worker {
 public:
  Worker(EventWriter& events, WorkerInbox& inbox, WorkerCaches& caches)
      : events_(events), inbox_(inbox), caches_(caches) {}

  // Handles messages until the input has ended and nothing is queued.
  void mainLoop();
  // One message taken from the inbox.
  void handle(const WorkerMessage& message);
  // Never throws: every outcome is an event.
  void runJob(const std::string& id, const std::vector<std::string>& args);
  // Drops every family but the kind's own, logging each that held models.
  void unloadOthers(const JobKind& kind);
  // Every family emptied, for the unload message.
  void unloadEverything();

  // The command entry: start-up, then the main loop. Throws SmokeError for bad options.
  static void run(const std::vector<std::string>& args);
  // The device's budget and whether it shares main memory, probed with nvidia-smi.
  static DeviceMemory deviceMemory();
  // Caps the engine's cache and memory on unified memory, leaving the floor and 8 GB free.
  static void capCache(double floorGB);
  // "/opt/velmora/VERSION" trimmed, or "dev".
  static std::string version(const std::string& file = "/opt/velmora/VERSION");

 private:
  nlohmann::json report(const JobKind& kind);

  EventWriter& events_;
  WorkerInbox& inbox_;
  WorkerCaches& caches_;
};

}  // namespace velmora
