/*
 * Sends report lines through the shared standard output writer and cuts paths to their last part.
 */
#include "velmora/Program/ReportLines.hpp"

#include <filesystem>

#include "velmora/Worker/EventWriter.hpp"

namespace velmora {

void say(std::string_view line) { EventWriter::standardOutput().log(line); }

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace velmora
