// The worker's settings: the settings file read on the fake platform, the
// environment over it, what a bad file or a key in an open file leads to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "app/settings/settings_file.h"
#include "support/fake_platform.h"

namespace bramble::app {
namespace {

using namespace std::chrono_literals;
using bramble::testing::FakePlatformServices;

// The tests' figures for concurrency and threads follow from this count, for example 8 cores / 2
// tasks = 4 threads.
constexpr unsigned kCores = 8;
const std::string kHome = "/home/user";
const std::string kFile = kHome + "/.config/bramble/worker.toml";

using Environment = std::map<std::string, std::string>;

/// A platform with HOME set and, when given, a settings file.
class SettingsFixture {
 public:
  // emplace does not replace an existing entry, so a HOME passed in by the caller is kept.
  explicit SettingsFixture(Environment environment = {}) {
    platform.environment = std::move(environment);
    platform.environment.emplace("HOME", kHome);
  }
  // The default mode 0600 lets a key written in the file be accepted; tests of refused keys pass
  // another mode. Returning the fixture allows file(...).load() in one expression.
  SettingsFixture& file(const std::string& text, unsigned permissions = 0600) {
    platform.addFile(kFile, text);
    platform.filePermissions[kFile] = permissions;
    return *this;
  }
  // The one fake fills both of the loader's platform parameters, so files and environment come
  // from the same object.
  LoadedWorkerSettings load() { return loadWorkerSettings(platform, platform, kCores); }

  // Public so that a test can add key files, read failures or foreign owners before it calls load.
  FakePlatformServices platform;
};

LoadedWorkerSettings loadFile(const std::string& text, std::map<std::string, std::string> environment = {}) {
  return SettingsFixture(std::move(environment)).file(text).load();
}

// Serves as failure output, and lets a test search all warnings at once for a text that must not
// appear.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(WorkerSettings, WithoutAFileTheDefaultsAreOneTaskPerCoreAMinuteOfIdleAndTheBuiltInModels) {
  const LoadedWorkerSettings loaded = SettingsFixture().load();
  // The path is reported although no such file exists. A missing file is a normal case: fileRead
  // is false and there is no warning.
  EXPECT_EQ(loaded.file, kFile);
  EXPECT_FALSE(loaded.fileRead);
  EXPECT_TRUE(loaded.warnings.empty()) << joined(loaded.warnings);
  const WorkerSettings& settings = loaded.settings;
  EXPECT_EQ(settings.concurrency, kCores);
  // The cores are shared among the tasks: 8 cores / 8 tasks leaves 1 thread each.
  EXPECT_EQ(settings.whisperThreads, 1);
  EXPECT_EQ(settings.idleLimit, 60s);
  EXPECT_TRUE(settings.watchDirectory);
  EXPECT_EQ(settings.maximumAudioHours, 12);
  // This is a macro set at build time. The environment variable of the same name, which can
  // override it, appears in the tests below as a string.
  EXPECT_EQ(settings.modelDirectory, BRAMBLE_SPEECH_MODEL_DIR);
  EXPECT_EQ(settings.whisperModelDirectory, kHome + "/.local/share/bramble/models");
  EXPECT_FALSE(settings.whisperModelFile);
  EXPECT_EQ(settings.remote, RemoteSettings{});
}

// A relative XDG_CONFIG_HOME is ignored and the path falls back to .config under HOME. With
// neither variable to go by, the path is empty.
TEST(WorkerSettings, TheFileIsInTheConfigurationHomeWhenThatIsAnAbsolutePath) {
  EXPECT_EQ(SettingsFixture(Environment{{"XDG_CONFIG_HOME", "/etc/u"}}).load().file, "/etc/u/bramble/worker.toml");
  EXPECT_EQ(SettingsFixture(Environment{{"XDG_CONFIG_HOME", "relative"}}).load().file, kFile);
  FakePlatformServices bare;
  EXPECT_EQ(loadWorkerSettings(bare, bare, kCores).file, "");
}

// The values all differ from what would apply without them, so a key that was ignored would show.
// Even whisper_threads = 3 does, as a concurrency of 2 would otherwise give 4.
TEST(WorkerSettings, EveryWorkerSettingCanBeSetInTheFile) {
  const LoadedWorkerSettings loaded = loadFile(R"(
concurrency = 2
idle_seconds = 0.25
watch = "poll"
max_audio_hours = 1.5
speech_model_dir = "/opt/sphinx"
whisper_model_dir = "~/models"
whisper_model = "/opt/ggml-small.bin"
whisper_threads = 3
remote_piece_seconds = 120
remote_order = "last"
)");
  EXPECT_TRUE(loaded.fileRead);
  EXPECT_TRUE(loaded.warnings.empty()) << joined(loaded.warnings);
  const WorkerSettings& settings = loaded.settings;
  EXPECT_EQ(settings.concurrency, 2U);
  // Fractions of a second are kept: 0.25 becomes 250 ms. A leading "~/" in a path is replaced by
  // HOME.
  EXPECT_EQ(settings.idleLimit, 250ms);
  EXPECT_FALSE(settings.watchDirectory);
  EXPECT_EQ(settings.maximumAudioHours, 1.5);
  EXPECT_EQ(settings.modelDirectory, "/opt/sphinx");
  EXPECT_EQ(settings.whisperModelDirectory, kHome + "/models");
  EXPECT_EQ(settings.whisperModelFile, "/opt/ggml-small.bin");
  EXPECT_EQ(settings.whisperThreads, 3);
  EXPECT_EQ(settings.remote.maximumPieceLength, 120s);
  EXPECT_FALSE(settings.remote.beforeLocalEngines);
}

// 1000 lies within the accepted range of 1 to 1024 and is then cut to the 8 cores. A thread count
// that is set is bound by the cores, not by a task's share. The default share is rounded down: 8 /
// 2 = 4, 8 / 3 = 2.
TEST(WorkerSettings, CoresBoundConcurrencyAndThreadsAndShareThemOutByDefault) {
  EXPECT_EQ(loadFile("concurrency = 1000").settings.concurrency, kCores);
  EXPECT_EQ(loadFile("whisper_threads = 1000").settings.whisperThreads, static_cast<int>(kCores));
  EXPECT_EQ(loadFile("concurrency = 2").settings.whisperThreads, 4);
  EXPECT_EQ(loadFile("concurrency = 3").settings.whisperThreads, 2);
}

TEST(WorkerSettings, ABadValueIsAWarningWithItsLineAndTheSettingKeepsItsDefault) {
  struct Row {
    const char* file;
    const char* warning;  // after "<file>:"
  };
  const Row rows[] = {
      {"concurrency = 0", "1: concurrency must be a whole number from 1 to 1024; keeping its default"},
      {"\n\nconcurrency = 1.5", "3: concurrency must be a whole number from 1 to 1024"},
      {"concurrency = \"2\"", "1: concurrency must be a whole number"},
      {"idle_seconds = -1", "1: idle_seconds must be a number from 0 to 999999; keeping its default"},
      {"idle_seconds = inf", "1: idle_seconds must be a number"},
      {"idle_seconds = nan", "1: idle_seconds must be a number"},
      {"watch = \"inotify\"", "1: watch must be \"notify\" or \"poll\"; keeping its default"},
      {"watch = false", "1: watch must be \"notify\" or \"poll\""},
      {"max_audio_hours = 0", "1: max_audio_hours must be a number above 0 and at most 999999"},
      {"max_audio_hours = 1e7", "1: max_audio_hours must be a number above 0"},
      {"speech_model_dir = \"models\"", "1: speech_model_dir must be an absolute path or start with ~/"},
      {"whisper_model_dir = \"\"", "1: whisper_model_dir must be a text of one line, not empty"},
      {"whisper_model = 7", "1: whisper_model must be a text of one line"},
      {"whisper_model = \"/a\\nb\"", "1: whisper_model must be a text of one line"},
      {"whisper_threads = -3", "1: whisper_threads must be a whole number from 1 to 1024"},
      {"remote_piece_seconds = 0.5", "1: remote_piece_seconds must be a number from 1 to 3600"},
      {"remote_order = \"middle\"", "1: remote_order must be \"first\" or \"last\""},
      {"colour = \"blue\"", "1: unknown setting \"colour\"; ignored"},
      {"[worker]\nconcurrency = 2", "1: unknown setting \"worker\"; ignored"},
      {"concurrency = 2\nconcurrency = 3", "2: not a valid settings file: "},
      {"concurrency = [", "1: not a valid settings file: "},
      {"\xff = 1", "1: not a valid settings file: "},
      {"[remote]\nurl = \"http://a\"", "1: remote must be tables written [[remote]]"},
  };
  const LoadedWorkerSettings defaults = SettingsFixture().load();
  for (const Row& row : rows) {
    const LoadedWorkerSettings loaded = loadFile(row.file);
    // Exactly one warning: an unknown table must not add a second one for the keys inside it.
    ASSERT_EQ(loaded.warnings.size(), 1U) << row.file << "\n" << joined(loaded.warnings);
    EXPECT_TRUE(loaded.warnings[0].starts_with(kFile + ":" + row.warning)) << loaded.warnings[0];
    // Compares the whole settings, so a bad value may not disturb any other setting either.
    EXPECT_EQ(loaded.settings, defaults.settings) << row.file;
  }
}

TEST(WorkerSettings, GoodKeysBesideABadOneAreKeptAndWarningsFollowTheLines) {
  const LoadedWorkerSettings loaded = loadFile("watch = \"poll\"\nzebra = 1\nconcurrency = 0\nidle_seconds = 5\n");
  EXPECT_FALSE(loaded.settings.watchDirectory);
  EXPECT_EQ(loaded.settings.idleLimit, 5s);
  EXPECT_EQ(loaded.settings.concurrency, kCores);
  ASSERT_EQ(loaded.warnings.size(), 2U);
  EXPECT_TRUE(loaded.warnings[0].starts_with(kFile + ":2: unknown setting \"zebra\"")) << loaded.warnings[0];
  EXPECT_TRUE(loaded.warnings[1].starts_with(kFile + ":3: concurrency")) << loaded.warnings[1];
}

TEST(WorkerSettings, AFileThatCannotBeReadIsAWarningAndTheDefaultsHold) {
  SettingsFixture fixture;
  // The failure is EACCES, not a missing file, and that is what calls for a warning. As nothing
  // was parsed, the warning has no line number after the path.
  fixture.platform.readFailures[kFile] = bramble::testing::fakeError(EACCES, "read");
  const LoadedWorkerSettings loaded = fixture.load();
  EXPECT_FALSE(loaded.fileRead);
  ASSERT_EQ(loaded.warnings.size(), 1U);
  EXPECT_TRUE(loaded.warnings[0].starts_with(kFile + ": cannot read the settings file")) << loaded.warnings[0];
  EXPECT_EQ(loaded.settings, SettingsFixture().load().settings);
}

TEST(WorkerSettings, TheEnvironmentWinsOverTheFileWhenItsValueIsGood) {
  const std::string file = R"(
concurrency = 2
idle_seconds = 5
watch = "notify"
max_audio_hours = 3
speech_model_dir = "/file/sphinx"
whisper_model_dir = "/file/whisper"
whisper_model = "/file/model.bin"
)";
  // Each of the seven variables differs from the file's value, so the result shows which source
  // won.
  const LoadedWorkerSettings overridden = loadFile(file, {{"BRAMBLE_WORKER_CONCURRENCY", "1"},
                                                          {"BRAMBLE_WORKER_IDLE_SECONDS", "0.5"},
                                                          {"BRAMBLE_WORKER_WATCH", "poll"},
                                                          {"BRAMBLE_WORKER_MAX_AUDIO_HOURS", "0.25"},
                                                          {"BRAMBLE_SPEECH_MODEL_DIR", "/env/sphinx"},
                                                          {"BRAMBLE_WHISPER_MODEL_DIR", "/env/whisper"},
                                                          {"BRAMBLE_WHISPER_MODEL", "/env/model.bin"}});
  const WorkerSettings& settings = overridden.settings;
  EXPECT_EQ(settings.concurrency, 1U);
  // The thread share is worked out after the environment is applied: 8 cores / 1 task = 8. The
  // file's concurrency of 2 would have given 4.
  EXPECT_EQ(settings.whisperThreads, static_cast<int>(kCores));
  EXPECT_EQ(settings.idleLimit, 500ms);
  EXPECT_FALSE(settings.watchDirectory);
  EXPECT_EQ(settings.maximumAudioHours, 0.25);
  EXPECT_EQ(settings.modelDirectory, "/env/sphinx");
  EXPECT_EQ(settings.whisperModelDirectory, "/env/whisper");
  EXPECT_EQ(settings.whisperModelFile, "/env/model.bin");
  // The list holds one NAME=value text for each variable that took effect. Rejected ones are not
  // listed, as the end of this test checks.
  EXPECT_EQ(overridden.environmentOverrides.size(), 7U);
  EXPECT_NE(std::find(overridden.environmentOverrides.begin(), overridden.environmentOverrides.end(),
                      "BRAMBLE_WORKER_CONCURRENCY=1"),
            overridden.environmentOverrides.end());

  // Values of the environment that do not parse leave the file's.
  const LoadedWorkerSettings kept = loadFile(file, {{"BRAMBLE_WORKER_CONCURRENCY", "two"},
                                                    {"BRAMBLE_WORKER_IDLE_SECONDS", "1e99"},
                                                    {"BRAMBLE_WORKER_WATCH", "sometimes"},
                                                    {"BRAMBLE_WORKER_MAX_AUDIO_HOURS", "-1"},
                                                    {"BRAMBLE_SPEECH_MODEL_DIR", ""}});
  EXPECT_EQ(kept.settings.concurrency, 2U);
  EXPECT_EQ(kept.settings.idleLimit, 5s);
  EXPECT_TRUE(kept.settings.watchDirectory);
  EXPECT_EQ(kept.settings.maximumAudioHours, 3);
  // A variable set to an empty text counts as having no good value, so the file's directory stays.
  EXPECT_EQ(kept.settings.modelDirectory, "/file/sphinx");
  EXPECT_TRUE(kept.environmentOverrides.empty());
}

TEST(WorkerSettings, EnvironmentValuesAreCheckedAsBefore) {
  const auto concurrency = [](const char* value) {
    return SettingsFixture(Environment{{"BRAMBLE_WORKER_CONCURRENCY", value}}).load().settings.concurrency;
  };
  EXPECT_EQ(concurrency("1"), 1U);
  // A number above the cores is cut to them, even beyond the 1024 that the file allows.
  EXPECT_EQ(concurrency("100000"), kCores);
  // The whole text must be a positive integer; even the leading space in " 1" makes it invalid.
  for (const char* ignored : {"0", "-2", "two", "1.5", "", " 1"}) EXPECT_EQ(concurrency(ignored), kCores) << ignored;
  const auto idle = [](const char* value) {
    return SettingsFixture(Environment{{"BRAMBLE_WORKER_IDLE_SECONDS", value}}).load().settings.idleLimit;
  };
  EXPECT_EQ(idle("0.25"), 250ms);
  // Zero is a valid idle limit, unlike a concurrency of zero.
  EXPECT_EQ(idle("0"), 0ms);
  // "1e99" does parse as a number but is far beyond the range, so like the others it leaves the 60
  // seconds.
  for (const char* ignored : {"-1", "soon", "nan", "inf", "1e99", ""}) EXPECT_EQ(idle(ignored), 60s) << ignored;
}

TEST(WorkerSettings, ARemoteTableIsReadWithItsDefaultsAndItsKey) {
  const LoadedWorkerSettings loaded = loadFile(R"(
[[remote]]
url = "https://speech.example.net/"
api_key = "sk-inline"

[[remote]]
url = "http://[::1]:8080/base"
path = "/inference"
model = "large-v3"
api_key_env = "SPEECH_KEY"
languages = ["en", "pt-BR", "auto"]
in_flight = 8
)",
                                               {{"SPEECH_KEY", "sk-from-env"}});
  EXPECT_TRUE(loaded.warnings.empty()) << joined(loaded.warnings);
  const RemoteSettings& remote = loaded.settings.remote;
  EXPECT_TRUE(remote.offReason.empty());
  EXPECT_TRUE(remote.beforeLocalEngines);
  EXPECT_EQ(remote.maximumPieceLength, 600s);
  ASSERT_EQ(remote.endpoints.size(), 2U);
  const RemoteEndpoint& first = remote.endpoints[0];
  // The slash at the end of the url is dropped, since the path begins with one of its own.
  EXPECT_EQ(first.url, "https://speech.example.net");
  EXPECT_EQ(first.path, "/v1/audio/transcriptions");
  EXPECT_EQ(first.model, "whisper-1");
  EXPECT_EQ(first.apiKey.reveal(), "sk-inline");
  // Records where the key came from and not the key itself, so it can be shown to the user.
  EXPECT_EQ(first.apiKeySource, "api_key");
  EXPECT_TRUE(first.languages.empty());
  EXPECT_EQ(first.inFlight, 2U);
  EXPECT_FALSE(first.caFile);
  EXPECT_EQ(first.line, 2U);
  const RemoteEndpoint& second = remote.endpoints[1];
  // The brackets of an IPv6 host are kept, and so is a base path in the url, separate from the
  // endpoint's path.
  EXPECT_EQ(second.url, "http://[::1]:8080/base");
  EXPECT_EQ(second.path, "/inference");
  EXPECT_EQ(second.model, "large-v3");
  EXPECT_EQ(second.apiKey.reveal(), "sk-from-env");
  EXPECT_EQ(second.apiKeySource, "api_key_env SPEECH_KEY");
  // "auto" is accepted beside the language tags and kept as written.
  EXPECT_EQ(second.languages, (std::vector<std::string>{"en", "pt-BR", "auto"}));
  EXPECT_EQ(second.inFlight, 8U);
}

TEST(WorkerSettings, AKeyFileIsReadWhenItIsTheUsersAloneAndItsFirstLineIsTheKey) {
  SettingsFixture fixture;
  // The key is the first line without its line break; the comment line after it must not become
  // part of it.
  fixture.platform.addFile(kHome + "/.config/bramble/key", "sk-in-file\n# a comment line\n");
  fixture.platform.addFile("/etc/ssl/my-ca.pem", "certificates");
  fixture.file(
      "[[remote]]\nurl = \"https://a\"\napi_key_file = \"~/.config/bramble/key\"\nca_file = "
      "\"/etc/ssl/my-ca.pem\"\n");
  const LoadedWorkerSettings loaded = fixture.load();
  EXPECT_TRUE(loaded.warnings.empty()) << joined(loaded.warnings);
  ASSERT_EQ(loaded.settings.remote.endpoints.size(), 1U);
  EXPECT_EQ(loaded.settings.remote.endpoints[0].apiKey.reveal(), "sk-in-file");
  // The source names the file by its full path, with "~/" already replaced.
  EXPECT_EQ(loaded.settings.remote.endpoints[0].apiKeySource, "api_key_file " + kHome + "/.config/bramble/key");
  EXPECT_EQ(loaded.settings.remote.endpoints[0].caFile, "/etc/ssl/my-ca.pem");
}

TEST(WorkerSettings, ARemoteTableThatCannotBeUsedIsLeftOutWithItsReasonAndTheOthersServe) {
  struct Row {
    const char* table;
    const char* warning;  // after "<file>:"
    // How many endpoints remain: 1 when the table is left out and just the good one serves, 2 when
    // the fault merely costs an optional key.
    std::size_t endpoints;
  };
  const Row rows[] = {
      {"url = \"ftp://a\"", "3: url must start with http:// or https://; this remote engine is left out", 1},
      {"url = \"https://\"", "3: url names no host", 1},
      {"url = \"https://user:pw@a\"", "3: url must not hold a user name or password", 1},
      {"url = \"https://a:99999\"", "3: url has a port that is not a number from 1 to 65535", 1},
      {"url = \"https://a?x=1\"", "3: url must not hold a query or a fragment", 1},
      {"model = \"m\"", "2: [[remote]] at line 2 has no url; this remote engine is left out", 1},
      {"url = \"https://a\"\napi_key = \"k\"\napi_key_env = \"K\"", "5: [[remote]] at line 2 names its key more", 1},
      {"url = \"https://a\"\napi_key_env = \"UNSET\"", "4: api_key_env names UNSET, which is not set", 1},
      {"url = \"https://a\"\napi_key_file = \"/missing\"", "4: cannot read api_key_file: ", 1},
      {"url = \"https://a\"\nca_file = \"/missing.pem\"", "4: ca_file /missing.pem does not exist", 1},
      // Optional keys that are wrong keep their defaults; the endpoint serves.
      {"url = \"https://a\"\nin_flight = 0", "4: in_flight must be a whole number from 1 to 64", 2},
      {"url = \"https://a\"\nin_flight = 65", "4: in_flight must be a whole number from 1 to 64", 2},
      {"url = \"https://a\"\npath = \"v1\"", "4: path must start with /", 2},
      {"url = \"https://a\"\nlanguages = []", "4: languages must be a list of language tags", 2},
      {"url = \"https://a\"\nlanguages = [\"english!\"]", "4: languages must be a list of language tags", 2},
      {"url = \"https://a\"\nlanguages = \"en\"", "4: languages must be a list of language tags", 2},
      {"url = \"https://a\"\nmodel = \"\"", "4: model must be a text of one line", 2},
      {"url = \"https://a\"\ntimeout = 3", "4: unknown setting \"timeout\" in [[remote]] at line 2; ignored", 2},
  };
  for (const Row& row : rows) {
    const LoadedWorkerSettings loaded =
        loadFile(std::string("\n[[remote]]\n") + row.table + "\n\n[[remote]]\nurl = \"https://good\"\n");
    ASSERT_EQ(loaded.warnings.size(), 1U) << row.table << "\n" << joined(loaded.warnings);
    EXPECT_TRUE(loaded.warnings[0].starts_with(kFile + ":" + row.warning)) << loaded.warnings[0];
    ASSERT_EQ(loaded.settings.remote.endpoints.size(), row.endpoints) << row.table;
    EXPECT_EQ(loaded.settings.remote.endpoints.back().url, "https://good");
    // A table that cannot be used does not switch remote engines off as a whole; an empty
    // offReason tells this apart from a refused key.
    EXPECT_TRUE(loaded.settings.remote.offReason.empty());
  }
}

TEST(WorkerSettings, AKeyInAFileThatOthersMayReadOrThatIsAnotherUsersTurnsTheRemoteEngineOff) {
  const std::string keyFile = kHome + "/.config/bramble/key";
  struct Row {
    const char* name;
    // The settings columns matter for a key written in the settings file, the key columns for one
    // in a file of its own. In each row just one of the two files is at fault.
    unsigned settingsMode;
    bool settingsOthers;
    unsigned keyMode;
    bool keyOthers;
    const char* table;
    const char* reason;
  };
  // Permission for the group or others is enough to refuse a key, be it to read (0640, 0604) or to
  // write (0620). Ownership is checked apart from the mode: a file of another user is refused even
  // with 0600. The first row spells out the full message, with the command that mends the mode;
  // the others check the part that differs.
  const Row rows[] = {
      {"inline key, world-readable file", 0644, false, 0600, false, "api_key = \"sk-secret\"",
       "the API key in /home/user/.config/bramble/worker.toml is refused: others may read the file (mode 0644; "
       "chmod 600 /home/user/.config/bramble/worker.toml)"},
      {"inline key, group-readable file", 0640, false, 0600, false, "api_key = \"sk-secret\"", "(mode 0640;"},
      {"inline key, group-writable file", 0620, false, 0600, false, "api_key = \"sk-secret\"", "(mode 0620;"},
      {"inline key, another user's file", 0600, true, 0600, false, "api_key = \"sk-secret\"",
       "worker.toml is refused: the file is not yours"},
      {"key file readable by others", 0600, false, 0604, false, "api_key_file = \"~/.config/bramble/key\"",
       "the API key in /home/user/.config/bramble/key is refused: others may read the file (mode 0604;"},
      {"key file of another user", 0600, false, 0600, true, "api_key_file = \"~/.config/bramble/key\"",
       "/home/user/.config/bramble/key is refused: the file is not yours"},
  };
  for (const Row& row : rows) {
    SettingsFixture fixture;
    fixture.platform.addFile(keyFile, "sk-secret\n");
    fixture.platform.filePermissions[keyFile] = row.keyMode;
    if (row.keyOthers) fixture.platform.otherUsersEntries.insert(keyFile);
    if (row.settingsOthers) fixture.platform.otherUsersEntries.insert(kFile);
    fixture.file("concurrency = 2\n[[remote]]\nurl = \"https://a\"\n" + std::string(row.table) +
                     "\n[[remote]]\nurl = \"https://keyless\"\n",
                 row.settingsMode);
    const LoadedWorkerSettings loaded = fixture.load();
    const RemoteSettings& remote = loaded.settings.remote;
    // The refusal reaches further than its own table: even the keyless endpoint, which has no
    // fault, is dropped.
    EXPECT_TRUE(remote.endpoints.empty()) << row.name;
    EXPECT_NE(remote.offReason.find(row.reason), std::string::npos) << row.name << ": " << remote.offReason;
    ASSERT_EQ(loaded.warnings.size(), 1U) << row.name << "\n" << joined(loaded.warnings);
    // The warning repeats offReason word for word, so the log and the settings give the same
    // explanation.
    EXPECT_TRUE(loaded.warnings[0].starts_with(kFile + ":4: " + remote.offReason + "; the remote engine is off"))
        << loaded.warnings[0];
    EXPECT_EQ(joined(loaded.warnings).find("sk-secret"), std::string::npos) << row.name;
    // The rest of the file is the user's settings all the same.
    EXPECT_EQ(loaded.settings.concurrency, 2U) << row.name;
  }
}

TEST(WorkerSettings, NoWarningEverHoldsTheKey) {
  // Each table fails in another way: a repeated key is a syntax error, a line break inside the
  // string cuts the key in two, a key is given where the name of a variable belongs, and a number
  // stands in place of a text. A parser message quoting the faulty line, or a warning quoting the
  // value, would give the key away.
  for (const char* table : {"api_key = \"sk-secret\"\napi_key = \"sk-secret\"", "api_key = \"sk-se\ncret\"",
                            "api_key = \"sk-secret\"\napi_key_env = \"sk-secret\"", "api_key = 7"}) {
    const LoadedWorkerSettings loaded = loadFile(std::string("[[remote]]\nurl = \"https://a\"\n") + table);
    EXPECT_FALSE(loaded.warnings.empty()) << table;
    EXPECT_EQ(joined(loaded.warnings).find("sk-secret"), std::string::npos) << joined(loaded.warnings);
    // Looks for the second half of the key that was cut in two, which a search for the whole key
    // would miss. The word "secret" contains it too, so no warning here may use that word.
    EXPECT_EQ(joined(loaded.warnings).find("cret"), std::string::npos) << joined(loaded.warnings);
  }
}

}  // namespace
}  // namespace bramble::app
