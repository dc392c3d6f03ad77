#pragma once
// The user's LoRA files and a PDD pair on the render's transformer, as the LoRA groups "user"
// and "pdd" and the PDD head bank. The transformer is cached between renders, so both also take
// off what an earlier render attached.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/H3/H3RenderStage.hpp"

namespace core {
struct LoRAFile;
}
namespace h3 {
class H3PDD;
class H3Transformer;
}  // namespace h3

namespace velmora::H3Render {

// The files in command-line order; none removes the "user" group. Throws the reader's error
// before anything is attached, and the transformer's for a factor that does not fit its layer.
void applyUserLoRAs(const std::vector<WeightedFile>& loras, h3::H3Transformer& dit,
                    const std::function<void(const std::string&)>& say = &velmora::say);

// Checks that the file was made for this tower (against the references in `references`, the
// installed "h3_pdd" folder by default), attaches its trunk LoRA with the adaLN factors rebased
// onto the tower's curve basis, and hands the head bank over. Without a bank or file the "pdd"
// group and the head bank go. `check` is "error" or "warn" for a file of the other stock tower.
void attachPDD(const std::shared_ptr<h3::H3PDD>& pdd, const std::optional<core::LoRAFile>& file,
               h3::H3Transformer& dit, const std::string& check, const std::function<void(const std::string&)>& say = &velmora::say,
               const std::optional<std::string>& references = std::nullopt);

}  // namespace velmora::H3Render
