/*
 * Checks the path functions against literal inputs and expected strings. Three of them,
 * standardize, removeLastComponent and extension, are driven by tables: a fixture class ties one
 * TEST_P body to one list of TextCase rows, and the body compares the result for a row's input
 * with the row's expected text. The other functions are checked inline, most of them because they
 * take two arguments. Cases share no state, so a new table case is just one more row.
 */
#include "platform/file_path.h"

#include <gtest/gtest.h>

#include <string>

namespace bramble::path {
namespace {

struct TextCase {
  const char* input;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

// Each table needs a fixture class of its own: rows given to a class run through every TEST_P of
// that class.
class StandardizeTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(StandardizeTest, FoldsDotsAndSlashes) {
  EXPECT_EQ(standardize(GetParam().input), GetParam().expected);
}

// Only a whole part "." or ".." is folded. In "/a/../../b" the first ".." removes "a", the second
// finds nothing left to remove at the root, and "b" gives "/b".
INSTANTIATE_TEST_SUITE_P(
    Table, StandardizeTest,
    ::testing::Values(TextCase{"/", "/"},                          // root stays root
                      TextCase{"//", "/"},                         //
                      TextCase{"/a//b", "/a/b"},                   // repeated slashes
                      TextCase{"/a/b/", "/a/b"},                   // trailing slash
                      TextCase{"/a/./b/.", "/a/b"},                // "."
                      TextCase{"/a/b/../c", "/a/c"},               // ".."
                      TextCase{"/a/b/../..", "/"},                 //
                      TextCase{"/..", "/"},                        // ".." at the root
                      TextCase{"/../../a", "/a"},                  //
                      TextCase{"/a/../../b", "/b"},                //
                      TextCase{"/a/..b/.c", "/a/..b/.c"},          // dots inside names
                      TextCase{"/Apps/Bramble.app/", "/Apps/Bramble.app"}));

class RemoveLastComponentTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(RemoveLastComponentTest, GivesTheParent) {
  EXPECT_EQ(removeLastComponent(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoveLastComponentTest,
    ::testing::Values(TextCase{"/a/b", "/a"},                                   //
                      TextCase{"/a/b/", "/a"},                                  // trailing slash
                      TextCase{"/a", "/"},                                      //
                      TextCase{"/", "/"},                                       // root stays root
                      TextCase{"//", "/"},                                      //
                      TextCase{"/a//b", "/a"},                                  // no slash left over
                      TextCase{"//a", "/"},                                     //
                      TextCase{"name", "."},                                    // relative, one part
                      TextCase{"/x/Bramble.app/Contents/Helpers/BrambleCLI",   //
                               "/x/Bramble.app/Contents/Helpers"}));

class ExtensionTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExtensionTest, IsTheTextAfterTheLastDotOfTheName) {
  EXPECT_EQ(extension(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtensionTest,
    ::testing::Values(TextCase{"/a/Bramble.app", "app"},        //
                      TextCase{"/a/Bramble.app/", "app"},       // trailing slash
                      TextCase{"/a/b.tar.gz", "gz"},            // last dot only
                      TextCase{"/a/.profile", ""},              // leading dot starts the name
                      TextCase{"/a/..", ""},                    //
                      TextCase{"/a.d/file", ""},                // dot in a parent only
                      TextCase{"/a/name.", ""},                 // dot at the end
                      TextCase{"/a/name", ""},                  //
                      TextCase{"/", ""},                        //
                      TextCase{"clip.WAV", "WAV"}));            // case kept

TEST(FilePathTest, LastComponentAndAppend) {
  EXPECT_EQ(lastComponent("/a/b.app"), "b.app");
  EXPECT_EQ(lastComponent("/a/b.app/"), "b.app");
  EXPECT_EQ(lastComponent("/"), "/");
  EXPECT_EQ(appendComponent("/", "CLITasks"), "/CLITasks");
  EXPECT_EQ(appendComponent("/c/", "CLITasks"), "/c/CLITasks");
  // One slash joins the two parts, whichever side brings it.
  EXPECT_EQ(appendComponent("/c", "/ID.json"), "/c/ID.json");
}

TEST(FilePathTest, MakeAbsoluteUsesTheDirectoryOnlyForRelativePaths) {
  EXPECT_EQ(makeAbsolute("/abs/a.wav", "/cwd"), "/abs/a.wav");
  EXPECT_EQ(makeAbsolute("a.wav", "/cwd"), "/cwd/a.wav");
  // Joining does not fold "..", which is left to standardize: "/cwd/sub" and "../a.wav" first give
  // "/cwd/sub/../a.wav", then "/cwd/a.wav".
  EXPECT_EQ(makeAbsolute("../a.wav", "/cwd/"), "/cwd/../a.wav");
  EXPECT_EQ(standardize(makeAbsolute("../a.wav", "/cwd/sub")), "/cwd/a.wav");
}

}  // namespace
}  // namespace bramble::path
