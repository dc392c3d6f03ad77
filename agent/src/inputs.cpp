#include "inputs.hpp"

#include "strict_json.hpp"

namespace agent::inputs {
using namespace strict_json;

MediaInput read_media_input(const json& j) {
  Fields f(j, "struct MediaInput", {"field", "objectKey", "filename", "url"});
  return {read_text(f.required(0)), read_text(f.required(1)), read_text(f.required(2)), read_text(f.required(3))};
}

}  // namespace agent::inputs
