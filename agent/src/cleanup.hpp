#pragma once
// Clean-up of the local backend's folders: an attempt's placed inputs after its render, its
// delivered outputs (with their companion files and, on global machines, their job folders),
// and the leftovers of earlier runs at start-up. Best effort: failures are only logged.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async.hpp"
#include "inputs.hpp"
#include "outcome.hpp"

namespace agent::cleanup {

awaitable<void> remove_file(std::filesystem::path path);
awaitable<void> remove_inputs(std::filesystem::path input_dir, std::vector<inputs::MediaInput> media);
// The output's file inside the output folder; nothing for another kind or an unsafe name.
std::optional<std::filesystem::path> output_path(const std::filesystem::path& output_dir, const comfy::OutputFile& file);
// "clip_00001-audio.mp4" has the companions "clip_00001.mp4" and "clip_00001.png".
std::vector<std::string> vhs_siblings(const std::string& filename);
awaitable<void> remove_outputs(std::filesystem::path output_dir, std::vector<comfy::OutputFile> files);
// Each job folder (one level below the output folder) named by the outputs, once.
awaitable<void> remove_output_folders(std::filesystem::path output_dir, std::vector<comfy::OutputFile> files);

// A media input the agent placed ("<id>-<middle>-<digits>.<ext>") or a stitched reel ("<id>-reel.mp4").
bool is_placed_media(const std::string& name);
void sweep_inputs(const std::filesystem::path& input_dir);
void sweep_outputs(const std::filesystem::path& output_dir);

}  // namespace agent::cleanup
