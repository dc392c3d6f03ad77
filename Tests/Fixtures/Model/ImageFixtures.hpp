#pragma once
// Encoded image files made in memory for loader tests: JPEG, PNG and WebP of a picture, and a
// JPEG with an EXIF orientation spliced in after its start marker.
#include "VelmoraCore/RGBImage.hpp"

#include <filesystem>
#include <string>

namespace fixtures {

// A picture whose every pixel differs from its neighbours and whose corners are unlike.
core::RGBImage testPicture(int width, int height);

std::string encodeJPEG(const core::RGBImage& image, int quality = 95);
std::string encodePNG(const core::RGBImage& image);
std::string encodeWebPLossless(const core::RGBImage& image);
std::string encodeBMP(const core::RGBImage& image);
std::string encodeTGA(const core::RGBImage& image);

// An APP1 "Exif" segment holding one IFD entry 0x0112 = orientation, in II or MM byte order.
std::string exifSegment(int orientation, bool bigEndian);
// The JPEG with `segment` inserted right after its SOI marker.
std::string spliceAfterSOI(const std::string& jpeg, const std::string& segment);

void writeBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace fixtures
