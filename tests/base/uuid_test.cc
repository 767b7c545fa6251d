/*
 * Checks the conversion between sixteen identifier bytes and their hyphenated text. One table
 * drives Uuid::parse with accepted and refused spellings, and the accepted ones must all give the
 * same bytes and the same upper-case text again. The other tests cover the version and variant
 * bits, which fromRandomBytes sets and parse leaves unchecked.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace bramble {
namespace {

// Kept in the order in which the digits stand in the text, with no bytes swapped inside a group.
constexpr std::array<std::uint8_t, 16> kSampleBytes = {0x3F, 0x2B, 0x1C, 0x4D, 0x5E, 0x6F, 0x47, 0x80,
                                                       0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0xF0, 0x01};

struct ParseCase {
  const char* name;
  // A std::string rather than a pointer, because the "nul" case ends in a zero byte that belongs
  // to its 36 characters. A C string would stop at 35 and test the length instead.
  std::string text;
  bool valid;
};

class UuidParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UuidParseTest, AcceptsOnlyTheCanonicalShape) {
  const ParseCase& c = GetParam();
  const std::optional<Uuid> parsed = Uuid::parse(c.text);
  if (!c.valid) {
    EXPECT_EQ(parsed, std::nullopt) << c.text;
    return;
  }
  // Stops the test here on failure, since the lines below read through the optional.
  ASSERT_TRUE(parsed.has_value()) << c.text;
  // Every accepted spelling is the same identifier, so a task written under
  // the upper-case name is found from lower-case input.
  EXPECT_EQ(parsed->bytes, kSampleBytes);
  EXPECT_EQ(parsed->toString(), "3F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF001");
}

// Several refused texts are exactly 36 bytes long, so a length check is not enough: "nonAscii" has
// 34 plain characters and one two-byte letter. A sign or "0x" must fail too, although common
// number parsers take them. The case names become part of the test names, so they must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, UuidParseTest,
    ::testing::Values(ParseCase{"upper", "3F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF001", true},
                      ParseCase{"lower", "3f2b1c4d-5e6f-4780-9aab-bccddeeff001", true},
                      ParseCase{"mixed", "3f2B1c4D-5E6f-4780-9aAB-bCcDdEeFf001", true}, ParseCase{"empty", "", false},
                      ParseCase{"chars35", "3F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF00", false},
                      ParseCase{"chars37", "3F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF0011", false},
                      ParseCase{"braces", "{3F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF001}", false},
                      // 36 characters with braces, so only the shape can reject it.
                      ParseCase{"bracesAt36", "{F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF00}", false},
                      ParseCase{"noHyphens", "3F2B1C4D5E6F47809AABBCCDDEEFF001", false},
                      ParseCase{"noHyphensPaddedTo36", "3F2B1C4D5E6F47809AABBCCDDEEFF0010000", false},
                      ParseCase{"hyphenEarly", "3F2B1C4-D5E6F-4780-9AAB-BCCDDEEFF001", false},
                      ParseCase{"hyphenLate", "3F2B1C4D-5E6F4-780-9AAB-BCCDDEEFF001", false},
                      ParseCase{"hyphenLastGroup", "3F2B1C4D-5E6F-4780-9AABB-CCDDEEFF001", false},
                      ParseCase{"hexLetterG", "3F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF00G", false},
                      ParseCase{"space", "3F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF00 ", false},
                      ParseCase{"plusSign", "+F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF001", false},
                      ParseCase{"hexPrefix", "0x2B1C4D-5E6F-4780-9AAB-BCCDDEEFF001", false},
                      ParseCase{"nul", std::string("3F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF00\0", 36), false},
                      ParseCase{"nonAscii", "3F2B1C4D-5E6F-4780-9AAB-BCCDDEEFF0\xC3\xA9", false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// All ones and all zeros together show which bits are forced. Byte 6 gets 4 as its high half, so
// FF becomes 4F and 00 becomes 40. Byte 8 gets 10 as its top two bits, giving BF and 80. The other
// bits must pass through.
TEST(UuidTest, FromRandomBytesSetsVersionAndVariantOnly) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(Uuid::fromRandomBytes(ones).toString(), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
  EXPECT_EQ(Uuid::fromRandomBytes(zeros).toString(), "00000000-0000-4000-8000-000000000000");
}

TEST(UuidTest, ParseDoesNotCheckVersionBits) {
  // Identifiers made elsewhere (the application) need not be version 4.
  const auto nil = Uuid::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.has_value());
  // The outer parentheses are needed: without them the macro would split its arguments at the
  // comma between the template parameters.
  EXPECT_EQ(nil->bytes, (std::array<std::uint8_t, 16>{}));
}

}  // namespace
}  // namespace bramble
