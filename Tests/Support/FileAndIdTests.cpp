/*
 * Checks atomic file replacement, UUID creation and validation, and ISO date conversion. The file
 * test works in a folder it empties first, while the UUID and date tests compare against fixed
 * texts and instants.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Support/AtomicFile.hpp"
#include "Support/IsoDate.hpp"
#include "Support/Uuid.hpp"

using namespace support;
namespace fs = std::filesystem;

TEST(AtomicFile, WritesWholeFileWithModeAndNoLeftovers) {
  auto dir = fs::path(testing::TempDir()) / "atomic";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto path = dir / "record.json";
  writeFileAtomically(path, "first");
  // Replacing an existing file must also apply the new mode, not keep that of the first write.
  writeFileAtomically(path, "second", 0600);
  EXPECT_EQ(readFile(path), "second");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means no temporary was left beside the record.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_THROW(writeFileAtomically(dir / "missing" / "x", "y"), std::runtime_error);
}

TEST(Uuid, V4AndV5AreCanonical) {
  auto a = uuidV4();
  EXPECT_TRUE(isCanonicalUuid(a));
  // Index 14 opens the third group and holds the version digit.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, uuidV4());
  // RFC 4122 appendix vector: the DNS namespace and "www.example.com".
  EXPECT_EQ(uuidV5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com"),
            "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  // This has the full 36 characters, so length alone cannot refuse it; the next is one digit
  // short.
  EXPECT_FALSE(isCanonicalUuid("../../etc/passwd-0000-0000-000000000"));
  EXPECT_FALSE(isCanonicalUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c"));
}

TEST(IsoDate, FormatsAndParsesUtc) {
  auto when = Clock::time_point(std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(formatIsoDate(when), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatIsoDate(when, true), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(parseIsoDate("2023-11-14T22:13:20.123Z"), when);
  // 23:13 at +01:00 is 22:13 UTC, the same instant.
  EXPECT_EQ(parseIsoDate("2023-11-14T23:13:20.123+01:00"), when);
  EXPECT_FALSE(parseIsoDate("2023-11-14 22:13:20"));
}
