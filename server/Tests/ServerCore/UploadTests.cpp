/*
 * Checks the two steps that turn an upload's body into a file: taking the file's name and data out
 * of a multipart form, and comparing the first bytes with what the extension promises. The forms
 * are put together by part(), and each test adds the closing delimiter itself, because leaving it
 * out is one of the cases.
 */
#include <gtest/gtest.h>

#include "Printing.hpp"
#include "ServerCore/Upload.hpp"

using server::Upload;

namespace {

// The line break after the data belongs to the next delimiter, so it must not show up in the data
// that is read back.
std::string part(const std::string& boundary, const std::string& disposition, const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data + "\r\n";
}

}  // namespace

TEST(Upload, MultipartPicksTheFirstFilePart) {
  std::string body = part("B", "name=\"a\"", "field") + part("B", "name=\"f\"; filename=\"x.png\"", "PNGDATA") + "--B--\r\n";
  // The type and the parameter name match in any case, and quotes or spaces around the boundary
  // are not part of it.
  for (std::string type : {"multipart/form-data; boundary=B", "Multipart/Form-Data; BOUNDARY=B",
                           "multipart/form-data; boundary=\"B\"", "multipart/form-data; boundary= B ; charset=utf-8"}) {
    auto got = Upload::multipartFile(body, type);
    ASSERT_TRUE(got) << type;
    EXPECT_EQ(got->filename, "x.png");
    EXPECT_EQ(got->data, "PNGDATA");
  }
  // With no file name in the form, the first field's data is returned without a name. Above, the
  // file won although a plain field came before it.
  auto fields = Upload::multipartFile(part("B", "name=\"a\"", "one") + part("B", "name=\"b\"", "two") + "--B--", std::string("multipart/form-data; boundary=B"));
  ASSERT_TRUE(fields);
  EXPECT_FALSE(fields->filename);
  EXPECT_EQ(fields->data, "one");
  auto emptyName = Upload::multipartFile(part("B", "filename=\"\"", "d") + "--B--", std::string("multipart/form-data; boundary=B"));
  ASSERT_TRUE(emptyName);
  // An empty file name counts as none.
  EXPECT_FALSE(emptyName->filename);
}

TEST(Upload, MultipartRefusesUnusableForms) {
  std::string type = "multipart/form-data; boundary=B";
  EXPECT_FALSE(Upload::multipartFile(part("B", "filename=\"a\"", "x"), std::nullopt));
  EXPECT_FALSE(Upload::multipartFile(part("B", "filename=\"a\"", "x") + "--B--", std::string("text/plain; boundary=B")));
  // The closing delimiter comes first, so the form is over before its part begins.
  EXPECT_FALSE(Upload::multipartFile("--B--\r\n" + part("B", "filename=\"a\"", "x") + "--B--", type));
  EXPECT_FALSE(Upload::multipartFile(part("B", "filename=\"a\"", "x") + "--B--", std::string("multipart/form-data; boundary=\"\"")));
  EXPECT_FALSE(Upload::multipartFile(part("B", "filename=\"a\"", "x") + "--B--", std::string("multipart/form-data")));
  // The last part has no closing delimiter: it is lost.
  auto got = Upload::multipartFile(part("B", "name=\"a\"", "one") + "--B\r\nfilename=\"x\"\r\n\r\ntail", type);
  ASSERT_TRUE(got);
  // The tail has a file name and would have won over the plain field had it been read.
  EXPECT_EQ(got->data, "one");
}

TEST(Upload, MismatchSniffsTheFirstBytes) {
  // The extension matches in any case, and at most eight bytes are shown. For MP3, ff fb starts
  // with the eleven set bits of a frame header, while ff d0 has only ten. Extensions without a
  // check, such as txt and gif here, accept any content.
  struct Case {
    const char* ext;
    std::string bytes;
    std::optional<std::string> message;
  } cases[] = {
      {"png", std::string("\x89PNG\r\n\x1a\n", 8), std::nullopt},
      {"JPG", std::string("\x89PNG\r\n\x1a\nrest", 12), "the file isn't a JPEG file (it starts 89 50 4e 47 0d 0a 1a 0a)"},
      {"jpeg", "\xFF\xD8\xFF\xE0", std::nullopt},
      {"wav", "RIFF\x01\x02\x03\x04WAVE", std::nullopt},
      {"wav", "RIFF\x01\x02\x03\x04WAV", "the file isn't a WAV (RIFF/WAVE) file (it starts 52 49 46 46 01 02 03 04)"},
      {"webp", "RIFF\x01\x02\x03\x04WEBP", std::nullopt},
      {"mp3", "\xFF\xFB", std::nullopt},
      {"mp3", "ID3", std::nullopt},
      {"mp3", "\xFF\xD0", "the file isn't an MP3 file (it starts ff d0)"},
      {"flac", "fLaC", std::nullopt},
      {"png", "", "the file isn't a PNG file (it starts )"},
      {"png", "--boundary", "the file is a multipart form, not a PNG file: send the raw bytes (curl --data-binary @file) "
                            "or multipart/form-data with its Content-Type header"},
      {"txt", "anything", std::nullopt},
      {"gif", "GIF89a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Upload::mismatch(c.ext, c.bytes), c.message) << c.ext << " " << c.bytes;
}
