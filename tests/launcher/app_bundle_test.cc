/*
 * Checks how an app bundle is found and what is read from it, with a fake platform in place of the
 * real file system, environment and executable path. Each test fills its own fake, makes the call
 * and compares an optional result, where no value means nothing was found. The large table follows
 * the search order of the resolver: the option, the environment variable, the bundle around the
 * tool, then fixed candidates. Separate tests cover the list of places tried, the bundle
 * identifier and the worker executable.
 */
#include <gtest/gtest.h>

#include "launcher/app_bundle.h"
#include "support/fake_platform.h"
#include "support/property_lists.h"

namespace bramble {
namespace {

using testing::binaryPlist;
using testing::FakePlatformServices;
using testing::xmlPlist;

// Rows are filled by position and give all seven values, so a new field must go at the end or
// every row shifts.
struct ResolveCase {
  const char* name;
  std::vector<std::string> directories;  // made in the fake file system
  std::vector<std::string> files;
  std::optional<std::string> option;       // the "--app-bundle" value
  std::optional<std::string> environment;  // BRAMBLE_APP_PATH
  // The default applies only when a row stops before this field. An explicit {} gives an empty
  // optional instead: the tool's own path is then unknown, which shuts out the sources derived
  // from it.
  std::optional<std::string> executable = "/usr/local/bin/BrambleCLI";
  std::optional<std::string> expected;
};

class ResolveAppBundleTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveAppBundleTest, FindsTheExpectedBundle) {
  const ResolveCase& c = GetParam();
  FakePlatformServices platform;
  for (const auto& directory : c.directories) platform.addDirectory(directory);
  for (const auto& file : c.files) platform.addFile(file, "");
  // An absent value leaves the variable unset, while "" sets it to empty text.
  // EnvironmentEmptyIsIgnored depends on that difference.
  if (c.environment) platform.environment["BRAMBLE_APP_PATH"] = *c.environment;
  // Assigned even when empty, so a row can also describe a tool that cannot tell its own path.
  platform.executable = c.executable;
  EXPECT_EQ(resolveAppBundle(platform, c.option), c.expected);
}

// The last fixed candidate, and so the answer when the earlier sources find nothing and this
// directory exists.
const std::string kInstalled = "/Applications/Bramble.app";

// Many rows make more than one bundle, so that a wrong order of sources gives a wrong path and not
// just a miss. In OptionDotsFolded, "/opt/tmp/../X.app/./Contents" folds to "/opt/X.app/Contents",
// and one step up gives "/opt/X.app", although "/opt/tmp" was never made. In EnvironmentNotTrimmed
// the leading space makes the value a relative path, so the bundle at "/env" is missed.
INSTANTIATE_TEST_SUITE_P(
    Sources, ResolveAppBundleTest,
    ::testing::Values(
        // The option: walks up from inside a bundle, is taken against the
        // working directory, and is final even when it finds nothing.
        ResolveCase{"OptionInsideBundleWalksUp",
                    {kInstalled + "/Contents/MacOS"},
                    {},
                    kInstalled + "/Contents/MacOS",
                    {},
                    {},
                    kInstalled},
        ResolveCase{"OptionRelativeToWorkingDirectory", {"/cwd/My.app"}, {}, "My.app", {}, {}, "/cwd/My.app"},
        ResolveCase{"OptionDotsFolded", {"/opt/X.app"}, {}, "/opt/tmp/../X.app/./Contents", {}, {}, "/opt/X.app"},
        ResolveCase{"OptionExtensionAnyCase", {"/opt/Bramble.APP"}, {}, "/opt/Bramble.APP", {}, {}, "/opt/Bramble.APP"},
        ResolveCase{"OptionIsFinal", {kInstalled, "/env/Bramble.app"}, {}, "/nowhere", "/env/Bramble.app", {}, {}},
        ResolveCase{"OptionRootIsNeverABundle", {kInstalled}, {}, "/", {}, {}, {}},
        ResolveCase{"OptionNameWithoutAppExtension", {"/opt/Bramble"}, {}, "/opt/Bramble", {}, {}, {}},
        ResolveCase{
            "OptionRegularFileWithAppExtension", {}, {"/opt/File.app"}, "/opt/File.app", {}, {}, "/opt/File.app"},
        // The environment: used unless empty, gives way when it finds nothing.
        ResolveCase{
            "Environment", {"/env/Bramble.app", kInstalled}, {}, {}, "/env/Bramble.app", {}, "/env/Bramble.app"},
        ResolveCase{"EnvironmentEmptyIsIgnored", {kInstalled}, {}, {}, "", {}, kInstalled},
        ResolveCase{"EnvironmentNotTrimmed", {"/env/Bramble.app"}, {}, {}, " /env/Bramble.app", "/bin/BrambleCLI", {}},
        ResolveCase{"EnvironmentUnresolvedGivesWay", {kInstalled}, {}, {}, "/missing/Bramble.app", {}, kInstalled},
        // The bundle around the tool: the nearest one wins.
        ResolveCase{"EnclosingBundle",
                    {kInstalled + "/Contents/Helpers"},
                    {},
                    {},
                    {},
                    kInstalled + "/Contents/Helpers/BrambleCLI",
                    kInstalled},
        ResolveCase{"NestedBundlesInnerWins",
                    {"/A.app/Contents/B.app/Contents/Helpers"},
                    {},
                    {},
                    {},
                    "/A.app/Contents/B.app/Contents/Helpers/BrambleCLI",
                    "/A.app/Contents/B.app"},
        ResolveCase{"ExecutableItselfIsNotACandidate", {"/tools"}, {"/tools/Tool.app"}, {}, {}, "/tools/Tool.app", {}},
        // Fixed candidates, in order, by existence alone.
        ResolveCase{"BesideTheTool",
                    {"/usr/local/bin/Bramble.app", "/usr/local/Bramble.app", kInstalled},
                    {},
                    {},
                    {},
                    "/usr/local/bin/BrambleCLI",
                    "/usr/local/bin/Bramble.app"},
        ResolveCase{"OneLevelUp",
                    {"/usr/local/Bramble.app", kInstalled},
                    {},
                    {},
                    {},
                    "/usr/local/bin/BrambleCLI",
                    "/usr/local/Bramble.app"},
        ResolveCase{"RegularFileBesideTheTool",
                    {},
                    {"/usr/local/bin/Bramble.app"},
                    {},
                    {},
                    "/usr/local/bin/BrambleCLI",
                    "/usr/local/bin/Bramble.app"},
        ResolveCase{"DefaultLocationWithoutExecutable", {kInstalled}, {}, {}, {}, std::nullopt, kInstalled},
        ResolveCase{"Nothing", {}, {}, {}, {}, "/usr/local/bin/BrambleCLI", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed resolution names every place it tried, in the order tried, as
// the user would have to check them.
TEST(ResolveAppBundleLookedAtTest, NamesEveryPlaceTriedInOrder) {
  FakePlatformServices platform;
  // A relative value is joined to the fake working directory and its dot is dropped, hence
  // "/cwd/rel/Missing.app" in the message below.
  platform.environment["BRAMBLE_APP_PATH"] = "rel/./Missing.app";
  platform.executable = "/usr/local/bin/BrambleCLI";
  std::vector<std::string> lookedAt;
  EXPECT_EQ(resolveAppBundle(platform, std::nullopt, &lookedAt), std::nullopt);
  // The option was not given and gets no entry. The search around the tool starts at its
  // directory, "/usr/local/bin", not at the executable, and the fixed candidates get one entry
  // each.
  EXPECT_EQ(lookedAt, (std::vector<std::string>{
                          "BRAMBLE_APP_PATH: no .app at or above /cwd/rel/Missing.app",
                          "around the tool: no .app at or above /usr/local/bin",
                          "/usr/local/bin/Bramble.app: not found",
                          "/usr/local/Bramble.app: not found",
                          "/Applications/Bramble.app: not found",
                      }));

  // The option is final: it is the only place named.
  lookedAt.clear();
  platform.addDirectory(kInstalled);  // would be found by a later source
  EXPECT_EQ(resolveAppBundle(platform, "tmp/../Other.app", &lookedAt), std::nullopt);
  EXPECT_EQ(lookedAt, std::vector<std::string>{"--app-bundle: no .app at or above /cwd/Other.app"});
}

// "/My.app" exists, so joining the name to an empty working directory would find it. The candidate
// has to be dropped instead.
TEST(NormalizeAppBundleCandidateTest, RelativePathWithoutWorkingDirectoryFindsNothing) {
  FakePlatformServices platform;
  platform.workingDirectory.reset();
  platform.addDirectory("/My.app");
  EXPECT_EQ(normalizeAppBundleCandidate(platform, "My.app"), std::nullopt);
}

// --- Bundle identifier ------------------------------------------------------

struct IdentifierCase {
  const char* name;
  std::optional<std::string> infoPlist;  // none: no Info.plist at all
  std::optional<std::string> expected;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the case name instead of the raw bytes of the struct.
void PrintTo(const IdentifierCase& value, std::ostream* out) { *out << value.name; }

class BundleIdentifierTest : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(BundleIdentifierTest, ReadsTheDeclaredIdentifier) {
  const std::string bundle = "/Applications/Bramble.app";
  FakePlatformServices platform;
  // Makes the bundle exist in every row, so that NoInfoPlist tests a missing property list and not
  // a missing bundle.
  platform.addFile(bundle + "/Contents/MacOS/Bramble", "");
  if (GetParam().infoPlist) platform.addFile(bundle + "/Contents/Info.plist", *GetParam().infoPlist);
  EXPECT_EQ(bundleIdentifier(platform, bundle), GetParam().expected);
}

// Both property list formats must give the identifier. Each way of not having one, from a missing
// key to text that is no property list, gives the same empty result, with no error to tell them
// apart. An integer value is not turned into text.
INSTANTIATE_TEST_SUITE_P(
    InfoPlists, BundleIdentifierTest,
    ::testing::Values(
        IdentifierCase{"Xml",
                       xmlPlist({{"CFBundleExecutable", "Bramble"}, {"CFBundleIdentifier", "org.example.bramble"}}),
                       "org.example.bramble"},
        IdentifierCase{"Binary",
                       binaryPlist({{"CFBundleName", "Bramble"}, {"CFBundleIdentifier", "org.example.bramble-binary"}}),
                       "org.example.bramble-binary"},
        IdentifierCase{"NoInfoPlist", std::nullopt, std::nullopt},
        IdentifierCase{"KeyMissing", xmlPlist({{"CFBundleName", "Bramble"}}), std::nullopt},
        IdentifierCase{"KeyNotAString", xmlPlist({}, "  <key>CFBundleIdentifier</key>\n  <integer>7</integer>\n"),
                       std::nullopt},
        // A property list whose top is not a dictionary has no keys.
        IdentifierCase{"TopIsArray",
                       "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><array>"
                       "<string>CFBundleIdentifier</string></array></plist>\n",
                       std::nullopt},
        IdentifierCase{"NotAPropertyList", "CFBundleIdentifier = org.example.bramble\n", std::nullopt},
        IdentifierCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BundleIdentifier, UnreadableOrMissingBundleHasNone) {
  FakePlatformServices platform;
  EXPECT_EQ(bundleIdentifier(platform, "/Nowhere.app"), std::nullopt);
  platform.addBundle("/Applications/Bramble.app", "org.example.bramble");
  // The property list is there and declares an identifier; only reading it fails. The caller sees
  // no identifier, not the read error.
  platform.readFailures["/Applications/Bramble.app/Contents/Info.plist"] = testing::fakeError(EACCES, "read");
  EXPECT_EQ(bundleIdentifier(platform, "/Applications/Bramble.app"), std::nullopt);
}

TEST(WorkerExecutableURLTest, NeedsTheExecutableInsideTheBundle) {
  FakePlatformServices platform;
  // The directory alone is not enough: the result stays empty until the file itself is added
  // below.
  platform.addDirectory("/A.app/Contents/MacOS");
  EXPECT_EQ(workerExecutableURL(platform, "/A.app"), std::nullopt);
  platform.addFile("/A.app/Contents/MacOS/Bramble", "");
  EXPECT_EQ(workerExecutableURL(platform, "/A.app"), "/A.app/Contents/MacOS/Bramble");
}

}  // namespace
}  // namespace bramble
