#pragma once
// The version the rendering program and the job server print for "--version".

namespace support {

inline constexpr const char* kProgramVersion = "0.1.0";

}  // namespace support
