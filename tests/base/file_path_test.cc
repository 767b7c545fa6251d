/*
 * Feeds paths to the path helpers as plain text and compares the text that comes back; no test
 * here creates a file. Three parameterised suites share one case type of input and expected text,
 * each with its own table. The remaining tests cover joining, relative paths and temporary names.
 * The last of these runs in both directions: names made by temporaryName go back through
 * temporaryTarget, so the two must agree on the shape of the name.
 */
#include "base/file_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace bramble::path {
namespace {

// Plain pointers are enough because the tables hold string literals, which last for the whole run.
// A pointer into a temporary std::string would dangle by the time the stored case is used.
struct TextCase {
  const char* input;
  const char* expected;
};

// GoogleTest finds this through the namespace of TextCase, so the two must stay together. Without
// it a failing case would be shown as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

// The fixture adds nothing, but GoogleTest ties tables to tests by its class name. A class per
// helper keeps one helper's expected texts away from another's test.
class StandardizeTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(StandardizeTest, FoldsDotsAndSlashes) { EXPECT_EQ(standardize(GetParam().input), GetParam().expected); }

// Each ".." takes away the component before it and has no effect at the root. For "/a/../../b"
// that means "/a", then "/", then still "/", and finally "/b".
INSTANTIATE_TEST_SUITE_P(Table, StandardizeTest,
                         ::testing::Values(TextCase{"/", "/"},                  // root stays root
                                           TextCase{"//", "/"},                 //
                                           TextCase{"/a//b", "/a/b"},           // repeated slashes
                                           TextCase{"/a/b/", "/a/b"},           // trailing slash
                                           TextCase{"/a/./b/.", "/a/b"},        // "."
                                           TextCase{"/a/b/../c", "/a/c"},       // ".."
                                           TextCase{"/a/b/../..", "/"},         //
                                           TextCase{"/..", "/"},                // ".." at the root
                                           TextCase{"/../../a", "/a"},          //
                                           TextCase{"/a/../../b", "/b"},        //
                                           TextCase{"/a/..b/.c", "/a/..b/.c"},  // dots inside names
                                           TextCase{"/Apps/Bramble.app/", "/Apps/Bramble.app"}));

class RemoveLastComponentTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(RemoveLastComponentTest, GivesTheParent) {
  EXPECT_EQ(removeLastComponent(GetParam().input), GetParam().expected);
}

// Trailing and doubled slashes must not count as empty components, so "/a/b/" gives "/a" and not
// "/a/b". A bare name gives ".", which still names a directory where an empty text would not.
INSTANTIATE_TEST_SUITE_P(Table, RemoveLastComponentTest,
                         ::testing::Values(TextCase{"/a/b", "/a"},                                 //
                                           TextCase{"/a/b/", "/a"},                                // trailing slash
                                           TextCase{"/a", "/"},                                    //
                                           TextCase{"/", "/"},                                     // root stays root
                                           TextCase{"//", "/"},                                    //
                                           TextCase{"/a//b", "/a"},                                // no slash left over
                                           TextCase{"//a", "/"},                                   //
                                           TextCase{"name", "."},                                  // relative, one part
                                           TextCase{"/x/Bramble.app/Contents/Helpers/BrambleCLI",  //
                                                    "/x/Bramble.app/Contents/Helpers"}));

class ExtensionTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExtensionTest, IsTheTextAfterTheLastDotOfTheName) {
  EXPECT_EQ(extension(GetParam().input), GetParam().expected);
}

// A dot counts only with text on both sides of it inside the last component. ".profile" has
// nothing before its dot and "name." nothing after it, so both give an empty extension.
INSTANTIATE_TEST_SUITE_P(Table, ExtensionTest,
                         ::testing::Values(TextCase{"/a/Bramble.app", "app"},   //
                                           TextCase{"/a/Bramble.app/", "app"},  // trailing slash
                                           TextCase{"/a/b.tar.gz", "gz"},       // last dot only
                                           TextCase{"/a/.profile", ""},         // leading dot starts the name
                                           TextCase{"/a/..", ""},               //
                                           TextCase{"/a.d/file", ""},           // dot in a parent only
                                           TextCase{"/a/name.", ""},            // dot at the end
                                           TextCase{"/a/name", ""},             //
                                           TextCase{"/", ""},                   //
                                           TextCase{"clip.WAV", "WAV"}));       // case kept

TEST(FilePathTest, LastComponentAndAppend) {
  EXPECT_EQ(lastComponent("/a/b.app"), "b.app");
  EXPECT_EQ(lastComponent("/a/b.app/"), "b.app");
  EXPECT_EQ(lastComponent("/"), "/");
  // The join leaves exactly one slash, whichever side brings one: "/" does not become
  // "//CLITasks", and the slash that opens "/ID.json" does not restart the path at the root.
  EXPECT_EQ(appendComponent("/", "CLITasks"), "/CLITasks");
  EXPECT_EQ(appendComponent("/c/", "CLITasks"), "/c/CLITasks");
  EXPECT_EQ(appendComponent("/c", "/ID.json"), "/c/ID.json");
}

TEST(FilePathTest, MakeAbsoluteUsesTheDirectoryOnlyForRelativePaths) {
  EXPECT_EQ(makeAbsolute("/abs/a.wav", "/cwd"), "/abs/a.wav");
  EXPECT_EQ(makeAbsolute("a.wav", "/cwd"), "/cwd/a.wav");
  // makeAbsolute joins without folding, so the ".." is still there. Callers that need a folded
  // path must pass the result on to standardize, as the next check does: "/cwd/sub/../a.wav"
  // becomes "/cwd/a.wav".
  EXPECT_EQ(makeAbsolute("../a.wav", "/cwd/"), "/cwd/../a.wav");
  EXPECT_EQ(standardize(makeAbsolute("../a.wav", "/cwd/sub")), "/cwd/a.wav");
}

// A temporary name is a dot, the target, ".tmp-" and eight ASCII letters or digits. Whatever
// departs from that gives nullopt, so a user's own file is not mistaken for a temporary.
// ".tmp-AAAAAAAA" is refused because no target is left between the dot and the marker.
TEST(FilePathTest, TemporaryTargetKnowsOnlyTheNamesTemporaryNameMakes) {
  struct Case {
    std::string name;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {".ID.json.tmp-x1Y2z3W4", "ID.json"},
      {".notes.txt.tmp-Ab3dE5gH", "notes.txt"},
      {".a.tmp-b.tmp-00000000", "a.tmp-b"},      // only the last marker counts
      {"ID.json.tmp-x1Y2z3W4", std::nullopt},    // not hidden
      {".ID.json.tmp-x1", std::nullopt},         // suffix too short
      {".ID.json.tmp-x1Y2z3W4Z", std::nullopt},  // suffix too long
      {".ID.json.tmp-x1Y2z3W.", std::nullopt},   // not a letter or digit
      {".ID.json.tmp-x1Y2-3W4", std::nullopt},   //
      {".ID.json.tmp-x1Y2\xc3\xa9"
       "3W",
       std::nullopt},                           // a letter, but not ASCII
      {".ID.json.tmp_x1Y2z3W4", std::nullopt},  // another marker
      {".ID.json.x1Y2z3W4", std::nullopt},      //
      {".tmp-AAAAAAAA", std::nullopt},          //
      {"", std::nullopt},                       //
  };
  for (const Case& c : cases) {
    const auto target = temporaryTarget(c.name);
    EXPECT_EQ(target ? std::optional<std::string>(*target) : std::nullopt, c.target) << c.name;
  }

  // What temporaryName makes is known again, a long name by its first 200
  // bytes, and the temporary of the longest name a file system allows still
  // fits within that limit.
  for (const std::string& name : {std::string("ID.json"), std::string(".hidden"), std::string(255, 'n')}) {
    // The 255-byte name is cut to 200 bytes, and the dot, the five-byte marker and the eight-byte
    // suffix bring it to 214. Uncut it would be 269, over the limit of 255.
    const std::string temporary = temporaryName(name, "Ab3dE5gH");
    EXPECT_LE(temporary.size(), 255u);
    // For short names substr(0, 200) is the whole name. ".hidden" must come back with its own dot,
    // so the temporary has to start with two.
    EXPECT_EQ(temporaryTarget(temporary), std::string_view(name).substr(0, 200)) << temporary;
  }
}

}  // namespace
}  // namespace bramble::path
