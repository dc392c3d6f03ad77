#pragma once
// Plain-text helpers every program shares: ASCII case folding, white-space trimming and the
// host of an address.
#include <string>
#include <string_view>

namespace support {

// ASCII letters lower-cased; every other byte, UTF-8 included, stays as it is.
std::string toLower(std::string_view text);
// Without ASCII white space (space, tab, CR, LF, FF, VT) at either end.
std::string trimmed(std::string_view text);
// Without Unicode white space and line breaks (the White_Space property: U+0085, U+00A0,
// U+2028, U+3000, ...) at either end of UTF-8 text.
std::string trimmedUnicode(std::string_view text);
// The host (and port) of an address such as "https://huggingface.co/a/b": what lies between "://"
// (or the start) and the next "/", "?" or "#", without a "user@" part.
std::string urlHost(std::string_view address);

}  // namespace support
