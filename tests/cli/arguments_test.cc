/*
 * Checks how the tool reads its words: finding options and their values, trimming and lower-casing
 * UTF-8 text, and mapping a format name to an output format. The option helpers work on the whole
 * argument list and compare elements exactly. The text helpers must cope with invalid UTF-8, since
 * arguments can hold arbitrary bytes.
 */
#include <gtest/gtest.h>

#include "cli/arguments.h"
#include "cli/enqueue_command.h"
#include "cli/unicode_text.h"

namespace bramble {
namespace {

const std::string kEmpty;

// The first match decides alone. If its value is blank or absent the result is nullopt, and a
// later "--language fr" is not used instead. The next element is taken as the value even if it
// looks like an option, as "--summary" does here, and is trimmed before it is returned.
TEST(OptionValueTest, OnlyTheFirstOccurrenceCounts) {
  struct Case {
    Arguments arguments;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"tool", "--language", "en", "--language", "fr"}, "en"},
      {{"tool", "--language", kEmpty, "--language", "fr"}, std::nullopt},
      {{"tool", "--language", " \t", "--language", "fr"}, std::nullopt},
      {{"tool", "--language"}, std::nullopt},
      {{"tool", "--language", "--summary"}, "--summary"},
      {{"tool", "--language", " fr\n"}, "fr"},
      {{"tool", "--language=fr"}, std::nullopt},
      {{"tool", "--Language", "fr"}, std::nullopt},
      {{"--language", "de"}, "de"},  // the program path takes part in matching too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optionValue("--language", c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

// A value is consumed together with its option, so in "--audio --audio x" the second word is the
// value of the first and "x" belongs to nothing. Unlike optionValue, an empty value is skipped and
// the search goes on. Repeated values are kept in order, so callers can tell that an option was
// given twice.
TEST(OptionValuesTest, CollectsEveryUsableValueAndNeverRereadsAValue) {
  struct Case {
    Arguments arguments;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"tool", "--audio", "a", "--audio", "b"}, {"a", "b"}}, {{"tool", "--audio", "--audio", "x"}, {"--audio"}},
      {{"tool", "--audio", kEmpty, "--audio", "x"}, {"x"}},   {{"tool", "--audio", "a", "--audio"}, {"a"}},
      {{"tool", "--audio", "a", "--audio", "a"}, {"a", "a"}}, {{"tool"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optionValues("--audio", c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

TEST(HasArgumentTest, MatchesWholeElementsExactly) {
  const Arguments arguments{"tool", "--task-status", "--help=1", "--HELP", "-h"};
  EXPECT_TRUE(hasArgument(arguments, "-h"));
  EXPECT_TRUE(hasArgument(arguments, "--task-status"));
  EXPECT_FALSE(hasArgument(arguments, "--help"));
  EXPECT_FALSE(hasArgument(arguments, "--task"));
}

TEST(TrimTest, RemovesUnicodeWhiteSpaceAndLineBreaksOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xA0fr"
  // would read the f as part of the escape.
  const Case cases[] = {
      {"\xC2\xA0"
       "fr\xE2\x80\xA8",
       "fr"},  // U+00A0 and U+2028
      {"\xE3\x80\x80"
       "en\xC2\x85",
       "en"},  // U+3000 and U+0085 (NEL)
      {"\xE2\x80\x89\xE2\x80\xAF"
       "de\xE2\x81\x9F",
       "de"},  // thin, narrow and medium math spaces
      {"\r\n\v\f\t x \t", "x"},
      {"a b", "a b"},  // inner blanks stay
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                           // U+200B is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},  // invalid bytes stop the trim
      {" \xC2", "\xC2"},               // a truncated sequence is kept
      {"\xE3\x80\x80", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::trimWhitespaceAndNewlines(c.input), c.expected) << c.input;
  }
}

// Names are trimmed and lower-cased before they are compared. An absent, empty or unknown name
// falls back to txt without an error, so "pdf" gives plain text.
TEST(ParseOutputFormatTest, MapsEveryNameInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    CLIOutputFormat expected;
  };
  const Case cases[] = {
      {std::nullopt, CLIOutputFormat::txt},
      {"MD", CLIOutputFormat::md},
      {" Markdown\n", CLIOutputFormat::md},
      {"\xC2\xA0markdown\xE3\x80\x80", CLIOutputFormat::md},
      {"MAR\xE2\x84\xAA"
       "DOWN",
       CLIOutputFormat::md},  // U+212A KELVIN SIGN lower-cases to k
      {"WORD", CLIOutputFormat::docx},
      {"docx", CLIOutputFormat::docx},
      {"text", CLIOutputFormat::txt},
      {"TXT", CLIOutputFormat::txt},
      {"pdf", CLIOutputFormat::txt},
      {"", CLIOutputFormat::txt},
      {"d o c x", CLIOutputFormat::txt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseOutputFormat(c.value), c.expected) << c.value.value_or("<none>");
  }
}

// The result can be longer than the input: U+0130 takes two bytes and its lower-case form three,
// so the text cannot simply be changed in place. An invalid byte is copied and the mapping goes on
// after it, which is why the B behind it still changes.
TEST(ToLowerTest, UsesFullUnicodeCaseMapping) {
  EXPECT_EQ(unicode::toLower("\xC3\x84\xC3\x96\xC3\x9C"), "\xC3\xA4\xC3\xB6\xC3\xBC");  // ÄÖÜ
  EXPECT_EQ(unicode::toLower("\xC4\xB0"), "i\xCC\x87");                 // U+0130 becomes two code points
  EXPECT_EQ(unicode::toLower("\xCE\xA3\xD0\x96"), "\xCF\x83\xD0\xB6");  // Greek and Cyrillic
  EXPECT_EQ(unicode::toLower("A\xFF"
                             "B"),
            "a\xFF"
            "b");  // invalid bytes kept
}

}  // namespace
}  // namespace bramble
