#pragma once
// Start-up sweeps of what earlier runs left in the local backend's input and output folders.
#include <filesystem>
#include <string>

namespace agent::cleanup {

// A media input the agent placed ("<id>-<middle>-<digits>.<ext>") or a stitched reel ("<id>-reel.mp4").
bool is_placed_media(const std::string& name);
void sweep_inputs(const std::filesystem::path& input_dir);
void sweep_outputs(const std::filesystem::path& output_dir);

}  // namespace agent::cleanup
