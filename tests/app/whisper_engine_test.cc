/*
 * Checks how a speech model is chosen for a language, how it is loaded, and what its recogniser
 * writes. The choice tests fill a directory with links to small generated models, or altered
 * copies of them, and ask modelFor() which file serves a language, down to the error text and the
 * list of installed models. The recognition tests go through Loaded, which chooses, loads and
 * keeps a recogniser along with its log. The models' weights are random, so runs are compared with
 * one another as text, not with expected words. The tests are compiled only when Whisper is built
 * in.
 */
#include "app/engine/whisper_recognizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/engine/audio_decoder.h"
#include "app/engine/pocketsphinx_recognizer.h"
#include "app/engine/speech_engines.h"
#include "app/engine/transcription.h"
#include "app/engine/whisper_languages.h"
#include "app_test_support.h"
#include "support/process_runner.h"
#include "wav_fixture.h"
#include "whisper_test_support.h"

#if BRAMBLE_WITH_WHISPER
#include <whisper.h>

namespace bramble::app {
namespace {

using bramble::testing::TemporaryDirectory;
using bramble::testing::writeFile;
using testing::generatedWhisperModel;

// The ids are positions: id 0 must be the first code in both tables. An entry out of place would
// give the engine another language than the one asked for.
TEST(WhisperLanguages, TheTableIsTheEnginesOwn) {
  const auto codes = whisperLanguageCodes();
  // The highest id counts from 0, so the table holds one entry more. This is an assertion that
  // ends the test, because the loop below indexes the table by the engine's ids.
  ASSERT_EQ(whisper_lang_max_id() + 1, static_cast<int>(codes.size()));
  for (int id = 0; id <= whisper_lang_max_id(); ++id) EXPECT_EQ(whisper_lang_str(id), codes[id]) << id;
}

/// A models directory holding some of the generated models under the names
/// people would give them.
class ModelsDirectory {
 public:
  // A link costs no copy, and the file is known by the link's name and path, not the generated
  // model's. Adding the same name twice fails, as a link never replaces a file.
  void add(const std::string& generated, const std::string& as) {
    std::filesystem::create_symlink(generatedWhisperModel(generated), directory_.file(as));
  }
  /// A copy of a generated model whose header claims another vocabulary
  /// size (the newest large models know Cantonese too): enough to be chosen,
  /// not to be loaded.
  void addWithVocabulary(const std::string& generated, const std::string& as, std::int32_t vocabulary) {
    // The vocabulary size is the 32-bit number at byte 4 of the header. The rest of the bytes stay
    // those of the generated model, so its tensors no longer fit the claimed size.
    writeFile(directory_.file(as),
              testing::withInt32(testing::generatedWhisperModelBytes(generated), {{4, vocabulary}}));
  }
  // Without a trailing slash, so the tests append "/" and a file name to get the path they expect.
  const std::string& path() const { return directory_.path(); }

 private:
  TemporaryDirectory directory_;
};

// Runs each row against a directory of its own. The rows cover the order of preference (size
// first, then English-only for English), the spelling of tags, and languages that no installed
// model serves.
TEST(WhisperModelChoice, TheLargestModelThatServesTheLanguage) {
  // One row gives the tag asked for and three results that may differ: " zh_hans " chooses
  // ggml-tiny.bin, is told to the engine as "zh" and appears in the transcript as "zh-Hans".
  struct Case {
    std::vector<std::pair<std::string, std::string>> installed;  // generated model, installed as
    const char* language;
    const char* model;            // chosen, or "" for none
    const char* spoken;           // what the engine is told
    // Null means the tag must come back exactly as it was given, which holds for the rows already
    // in the usual spelling.
    const char* shown = nullptr;  // the tag in the transcript, when not the language as given
  };
  const std::vector<std::pair<std::string, std::string>> englishOnly = {{"generated-mini.en.bin", "ggml-mini.en.bin"}};
  const std::vector<std::pair<std::string, std::string>> mixed = {{"generated-mini.en.bin", "ggml-mini.en.bin"},
                                                                  {"generated-tiny.bin", "ggml-tiny.bin"}};
  // The English-only model has the later name on purpose. If the names decided between models of
  // one size, "en-US" would get a-tiny.bin and the row would fail.
  const std::vector<std::pair<std::string, std::string>> sameSize = {{"generated-tiny.bin", "a-tiny.bin"},
                                                                     {"generated-tiny.en.bin", "b-tiny.en.bin"}};
  // With only an English model, "auto" is refused like French: detection needs a multilingual
  // model. "EN" comes back as "en", as the tag's case is put right even when the language is
  // found.
  const Case cases[] = {
      {englishOnly, "en-US", "ggml-mini.en.bin", "en"},
      {englishOnly, "EN", "ggml-mini.en.bin", "en", "en"},
      {englishOnly, "fr-FR", "", ""},
      {englishOnly, "auto", "", ""},
      {mixed, "en-GB", "ggml-tiny.bin", "en"},  // the larger, though multilingual
      {mixed, "fr-FR", "ggml-tiny.bin", "fr"},
      {mixed, "pt-BR", "ggml-tiny.bin", "pt"},
      {mixed, "zh-Hant", "ggml-tiny.bin", "zh"},
      {mixed, "zh-Hans", "ggml-tiny.bin", "zh"},
      {mixed, " zh_hans ", "ggml-tiny.bin", "zh", "zh-Hans"},
      {mixed, "ZH-HANT-TW", "ggml-tiny.bin", "zh", "zh-Hant-TW"},
      {mixed, "auto", "ggml-tiny.bin", "auto"},
      {mixed, "yue", "", ""},  // Cantonese: only the newest large models
      {mixed, "tlh", "", ""},
      {sameSize, "en-US", "b-tiny.en.bin", "en"},  // English-only first at one size
      {sameSize, "de", "a-tiny.bin", "de"},
      {{}, "en", "", ""},
  };
  for (const Case& c : cases) {
    ModelsDirectory models;
    for (const auto& [generated, as] : c.installed) models.add(generated, as);
    // No single model file is given, so the directory made for this row is the only place to look,
    // and no model of an earlier row can be chosen.
    const WhisperEngine engine(WhisperSettings{models.path(), std::nullopt, 1});
    auto model = engine.modelFor(c.language);
    if (std::string(c.model).empty()) {
      // The message reads the model's name only when the assertion fails, which is just when there
      // is a model to name.
      ASSERT_FALSE(model) << c.language << " chose " << model->name;
      EXPECT_EQ(model.error().code, "UNSUPPORTED_LANGUAGE");
      continue;
    }
    ASSERT_TRUE(model) << c.language << ": " << model.error().detail;
    EXPECT_EQ(model->name, c.model) << c.language;
    // The path goes through the directory that was searched, not to the target of the link.
    EXPECT_EQ(model->modelFile, models.path() + "/" + c.model) << c.language;
    EXPECT_EQ(model->engine, "Whisper");
    EXPECT_EQ(model->engineLanguage, c.spoken) << c.language;
    // For "en-GB" the tag stays "en-GB" although the engine is told "en": the region is kept for
    // the transcript.
    EXPECT_EQ(model->tag, c.shown != nullptr ? c.shown : c.language) << c.language;
  }
}

// The ordinary multilingual model stands beside the one with the larger vocabulary, so the choice
// must rest on the languages that the header implies, not on the model being multilingual.
TEST(WhisperModelChoice, CantoneseNeedsAModelThatKnowsIt) {
  ModelsDirectory models;
  models.add("generated-tiny.bin", "ggml-tiny.bin");
  models.addWithVocabulary("generated-tiny.bin", "ggml-large-v3-like.bin", 51866);
  const WhisperEngine engine(WhisperSettings{models.path(), std::nullopt, 1});
  // Three ways to ask for one language: the bare code, the form under Chinese, and upper case with
  // a region. "zh-yue" must not fall back to plain "zh", which both models serve.
  for (const char* language : {"yue", "zh-yue", "YUE-HK"}) {
    auto model = engine.modelFor(language);
    ASSERT_TRUE(model) << language;
    EXPECT_EQ(model->name, "ggml-large-v3-like.bin");
    EXPECT_EQ(model->engineLanguage, "yue");
  }
}

TEST(WhisperModelChoice, TheOneModelFileCountsWhereverItIs) {
  ModelsDirectory empty;
  // The directory does not exist, and that must not keep the separately named file from being
  // found.
  const WhisperEngine engine(
      WhisperSettings{empty.path() + "/missing", generatedWhisperModel("generated-tiny.en.bin"), 1});
  auto model = engine.modelFor("en-US");
  ASSERT_TRUE(model);
  // The file keeps the path it was given, outside the models directory.
  EXPECT_EQ(model->modelFile, generatedWhisperModel("generated-tiny.en.bin"));
}

/// The worker's engines: Whisper first, then PocketSphinx.
TEST(EngineChoice, WhisperFirstThenPocketSphinxAndTheErrorNamesEveryLanguage) {
  // Empty strings carry meaning here: no Whisper model installed, no engine expected, or no exact
  // error text to compare.
  struct Case {
    const char* whisperModel;  // installed, or ""
    const char* language;
    const char* engine;  // chosen, or "" for UNSUPPORTED_LANGUAGE
    // Empty in a row that fails means that the text is too long to write out, so the languages are
    // looked for one by one instead.
    const char* detail;  // of the failure
  };
  // The same request moves from PocketSphinx to Whisper once a Whisper model is installed. The
  // error for French lists "en, en-US" then: Whisper's bare code first, PocketSphinx's tag after
  // it.
  const Case cases[] = {
      {"", "en-US", "PocketSphinx", ""},
      {"", "en-GB", "PocketSphinx", ""},  // every English variant
      {"", "en-IN", "PocketSphinx", ""},
      {"", "fr", "", "No speech model is installed for the language \"fr\". Installed languages: en-US."},
      {"generated-mini.en.bin", "en-US", "Whisper", ""},
      {"generated-mini.en.bin", "fr", "",
       "No speech model is installed for the language \"fr\". Installed languages: en, en-US."},
      {"generated-tiny.bin", "fr", "Whisper", ""},
      {"generated-tiny.bin", "tlh", "", ""},
  };
  for (const Case& c : cases) {
    ModelsDirectory models;
    // The model always gets the same neutral name, so its languages can only come from its header.
    if (!std::string(c.whisperModel).empty()) models.add(c.whisperModel, "model.bin");
    // The empty last argument means that no log is taken. The models directory exists even in rows
    // without a Whisper model, and is then empty.
    const auto engines =
        workerSpeechEngines(EngineSettings{BRAMBLE_SPEECH_MODEL_DIR, models.path(), std::nullopt, 1}, {});
    auto model = engines->modelFor(c.language);
    if (std::string(c.engine).empty()) {
      ASSERT_FALSE(model) << c.language;
      EXPECT_EQ(model.error().code, "UNSUPPORTED_LANGUAGE");
      if (std::string(c.detail).empty()) {
        // Every installed language once: Whisper's, then PocketSphinx's.
        const std::string& detail = model.error().detail;
        // The first 99 codes leave out the last one, Cantonese, which this model does not know.
        // The space before and the comma after make a whole entry of each code, so "en" is not
        // found inside a longer one.
        for (const std::string_view code : whisperLanguageCodes().first(99)) {
          EXPECT_NE(detail.find(" " + std::string(code) + ","), std::string::npos) << code;
        }
        // "auto" closes Whisper's languages, and PocketSphinx's only one follows it and ends the
        // sentence.
        EXPECT_NE(detail.find(", auto, en-US."), std::string::npos) << detail;
      } else {
        EXPECT_EQ(model.error().detail, c.detail);
      }
      continue;
    }
    ASSERT_TRUE(model) << c.language << ": " << model.error().detail;
    EXPECT_EQ(model->engine, c.engine) << c.language;
  }
}

// The largest model comes first. The two mini files have the same header, so neither size nor
// languages part them, and they are listed in the order of their names.
TEST(EngineChoice, TheListShowsEachModelWithItsLanguagesInOrderOfPreference) {
  ModelsDirectory models;
  models.add("generated-mini.en.bin", "ggml-mini.en.bin");
  models.add("generated-tiny.bin", "ggml-tiny.bin");
  // Only the end of the file is missing. Its header still reads, which is why the list can give
  // its size and language as well as the damage.
  writeFile(models.path() + "/ggml-broken.en.bin", testing::cutShort("generated-mini.en.bin"));
  const auto engines =
      workerSpeechEngines(EngineSettings{BRAMBLE_SPEECH_MODEL_DIR, models.path(), std::nullopt, 1}, {});
  const std::string list = listInstalledModels(*engines);
  std::vector<std::string> lines;
  // Splits the list at its newlines. The last line ends in one too, so after it the position
  // equals the size of the list and the loop stops.
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = list.find('\n', at);
    lines.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  // Three Whisper files, one PocketSphinx model and the closing line of languages. The test ends
  // here on another count, since the checks below index the lines.
  ASSERT_EQ(lines.size(), 5U) << list;
  EXPECT_TRUE(lines[0].starts_with("Whisper\tggml-tiny.bin\ten zh de ")) << lines[0];
  EXPECT_EQ(lines[0].find(" yue"), std::string::npos) << "99 languages, no Cantonese: " << lines[0];
  // The columns are split by tabs: engine, model, languages, details. Finding "auto" right before
  // a tab shows that it ends the language column.
  EXPECT_NE(lines[0].find(" su auto\ttiny, multilingual, " + models.path() + "/ggml-tiny.bin"), std::string::npos)
      << lines[0];
  // The damaged model has the same header, and says what is wrong with it.
  EXPECT_TRUE(lines[1].starts_with("Whisper\tggml-broken.en.bin\ten\tcustom, English only, ")) << lines[1];
  EXPECT_NE(lines[1].find("damaged: it ends early"), std::string::npos) << lines[1];
  // Compared whole, to show that a healthy model has nothing after its path.
  EXPECT_EQ(lines[2], "Whisper\tggml-mini.en.bin\ten\tcustom, English only, " + models.path() + "/ggml-mini.en.bin");
  EXPECT_EQ(lines[3], "PocketSphinx\ten-us\ten-US\tin " + std::string(BRAMBLE_SPEECH_MODEL_DIR));
  // The closing line joins the languages of both engines in order of preference: Whisper's codes,
  // then "auto", then PocketSphinx's "en-US".
  EXPECT_TRUE(lines[4].starts_with("languages: en zh de ")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with(" su auto en-US")) << lines[4];
}

/// A model file cut short (an interrupted download) is never chosen: the next
/// model or engine that serves the language is, and the worker's log says
/// which file was left out and why, once.
TEST(EngineChoice, ADamagedModelIsSkippedForTheNextModelOrEngine) {
  // The larger model is the one cut, so by size it would come first for English. The healthy mini
  // model can only be chosen because the damage was noticed.
  const std::string cut = testing::cutShort("generated-tiny.bin");
  struct Case {
    const char* what;
    bool healthyEnglishModel;  // ggml-mini.en.bin beside the cut ggml-base.bin
    const char* language;
    const char* engine;  // chosen, or "" for UNSUPPORTED_LANGUAGE
    const char* model;
  };
  const Case cases[] = {
      {"the smaller healthy model", true, "en-US", "Whisper", "ggml-mini.en.bin"},
      {"the next engine", false, "en-US", "PocketSphinx", "en-us"},
      {"no model serves it", true, "fr", "", ""},
      {"only the damaged one would", false, "auto", "", ""},
  };
  for (const Case& c : cases) {
    ModelsDirectory models;
    // The name says base, but the error expected below calls the model tiny: the size is taken
    // from the header and not from the file name.
    writeFile(models.path() + "/ggml-base.bin", cut);
    if (c.healthyEnglishModel) models.add("generated-mini.en.bin", "ggml-mini.en.bin");
    std::vector<std::string> log;
    // The sink receives a view of the line, so it stores a copy. The log is declared before the
    // engines that write to it and outlives them.
    const auto engines = workerSpeechEngines(EngineSettings{BRAMBLE_SPEECH_MODEL_DIR, models.path(), std::nullopt, 1},
                                             [&log](std::string_view line) { log.emplace_back(line); });
    // Two requests to the same engines, as two tasks would make them. The choice must be the same
    // both times, while the log line must not be written again.
    for (int task = 0; task < 2; ++task) {
      auto model = engines->modelFor(c.language);
      if (std::string(c.engine).empty()) {
        ASSERT_FALSE(model) << c.what;
        EXPECT_EQ(model.error().code, "UNSUPPORTED_LANGUAGE") << c.what;
        // The damaged file is named, and its languages are not offered.
        EXPECT_NE(model.error().detail.find("Left out: Whisper ggml-base.bin (tiny, multilingual, " + models.path() +
                                            "/ggml-base.bin, damaged: it ends early"),
                  std::string::npos)
            << model.error().detail;
        // Only the damaged multilingual model could offer "auto". The healthy one, where present,
        // is English-only, so "auto" in the list would mean that the damaged file's languages were
        // counted.
        EXPECT_EQ(model.error().detail.find(", auto"), std::string::npos) << model.error().detail;
      } else {
        ASSERT_TRUE(model) << c.what << ": " << model.error().detail;
        EXPECT_EQ(model->engine, c.engine) << c.what;
        EXPECT_EQ(model->name, c.model) << c.what;
      }
    }
    // One line after two requests. It is asserted before the line itself is read, as an empty log
    // has no first entry.
    ASSERT_EQ(log.size(), 1U) << c.what;
    EXPECT_TRUE(log[0].starts_with("the Whisper model file " + models.path() +
                                   "/ggml-base.bin is left out: it ends early, inside the tensor"))
        << log[0];
  }
}

/// Every file where models are looked for has its line: what cannot be used
/// says why, and its languages are not among those installed.
TEST(EngineChoice, TheListLeavesNoFileOut) {
  const std::string& mini = testing::generatedWhisperModelBytes("generated-mini.en.bin");
  using testing::withInt32;
  ModelsDirectory models;
  // The rows change header numbers by byte offset: 4 is the vocabulary, 20 a layer count, 12 and
  // 28 the two widths. Both widths become -64 so that they agree, and only their being negative
  // can be the reason for refusal.
  const struct {
    const char* file;
    std::string bytes;
    const char* detail;  // after the path
  } rows[] = {
      {"empty.bin", "", ", damaged: it is empty: an interrupted download or copy?"},
      {"two-bytes.bin", "gg", ", damaged: it ends inside its header"},
      {"vocabulary.bin", withInt32(mini, {{4, 0x7fffffff}}),
       ", damaged: it is not a Whisper model: it has a vocabulary of 2147483647 tokens, which no Whisper model has"},
      {"layers.bin", withInt32(mini, {{20, 0x7fffffff}}),
       ", damaged: it is not a Whisper model: it has 2147483647 layers"},
      {"width.bin", withInt32(mini, {{12, -64}, {28, -64}}),
       ", damaged: it is not a Whisper model: it has layer widths of -64 and -64"},
  };
  for (const auto& row : rows) writeFile(models.path() + "/" + row.file, row.bytes);
  // A link to a file that does not exist. The directory has an entry for it, but there is nothing
  // to read behind it.
  std::filesystem::create_symlink(models.path() + "/gone", models.path() + "/dangling.bin");
  // Neither the file nor its directory exists. A file named in the settings must still have its
  // line, so that a mistyped path is seen.
  const std::string named = models.path() + "/elsewhere/ggml-named.bin";
  const auto engines = workerSpeechEngines(EngineSettings{BRAMBLE_SPEECH_MODEL_DIR, models.path(), named, 1}, {});
  const std::string list = listInstalledModels(*engines);
  // The two tabs in a row leave the language column empty: a model whose header cannot be used
  // offers no language.
  const auto line = [&models](const std::string& file, const std::string& detail) {
    return "Whisper\t" + file + "\t\t" + models.path() + "/" + file + detail + "\n";
  };
  // The files of the directory are sorted by name, not in the order of the rows, hence the indices
  // 0, 3, 1, 2, 4. The separately named file follows them, and the languages are PocketSphinx's
  // alone.
  EXPECT_EQ(list, line("dangling.bin", ", missing: no file is there") + line("empty.bin", rows[0].detail) +
                      line("layers.bin", rows[3].detail) + line("two-bytes.bin", rows[1].detail) +
                      line("vocabulary.bin", rows[2].detail) + line("width.bin", rows[4].detail) +
                      "Whisper\tggml-named.bin\t\t" + named + ", missing: no file is there\n" +
                      "PocketSphinx\ten-us\ten-US\tin " + BRAMBLE_SPEECH_MODEL_DIR + "\nlanguages: en-US\n");
}

/// 16-bit samples of a LibriVox clip.
std::vector<std::int16_t> clip(const std::string& name) {
  // Decoding is asked for 16000 samples a second, the same rate that the transcription test passes
  // on. A failed decoding marks the test as failed and gives no samples, since a function that
  // returns a value cannot use the ending assertions.
  auto audio = decodeAudioFile(testing::librivoxClip(name), 16000);
  EXPECT_TRUE(audio);
  return audio ? audio->samples : std::vector<std::int16_t>{};
}

// Turns the three outcomes into text that can be compared: an error, a stop (success without
// segments) and the segments. Two runs are equal only if start, end and text agree for each
// segment. A recording without segments gives an empty string.
std::string shown(const TaskResult<std::optional<std::vector<Segment>>>& heard) {
  if (!heard) return "failed: " + heard.error().detail;
  if (!*heard) return "stopped";
  std::string all;
  for (const Segment& s : **heard) {
    all += std::to_string(s.start) + " " + std::to_string(s.end) + " [" + s.text + "]\n";
  }
  return all;
}

// Answers every question whether to go on with yes, so the recognition runs to its end.
const auto always = [](double) { return true; };

/// Lines of the library's log.
struct Messages {
  // Held by the sink while it adds a line and by logged() while it copies them.
  std::mutex lock;
  std::vector<std::string> lines;
};

/// A recogniser of the generated model `file`, told `language`, and what the
/// library wrote to the log since.
struct Loaded {
  // A constructor cannot use the ending assertions, so a failure is recorded and the recogniser
  // stays null. Tests that use the recogniser directly must check it first; recording() does so
  // itself.
  explicit Loaded(const std::string& file, int threads = 1, const std::string& language = "en")
      : messages(std::make_shared<Messages>()),
        // The library's log is the process's: the sink may outlive this.
        engine(WhisperSettings{"", generatedWhisperModel(file), threads}, [messages = messages](std::string_view line) {
          const std::lock_guard hold(messages->lock);
          messages->lines.emplace_back(line);
        }) {
    auto chosen = engine.modelFor(language);
    EXPECT_TRUE(chosen);
    if (!chosen) return;
    model = *chosen;
    auto loaded = engine.load(model);
    EXPECT_TRUE(loaded) << loaded.error().detail;
    if (loaded) recognizer = std::move(*loaded);
  }

  /// `samples` heard as a recording of their own.
  std::string recording(const std::vector<std::int16_t>& samples) {
    // This text has no bracket, so a test that looks for "[" does not take a failed load for a
    // transcript.
    if (!recognizer) return "not loaded";
    // Starting a recording comes first: it separates these samples from what the recogniser heard
    // before.
    recognizer->startRecording(model);
    return shown(recognizer->recognize(samples, always));
  }

  // Returns a copy made under the lock, so the caller can read it while the library goes on
  // logging.
  std::vector<std::string> logged() const {
    const std::lock_guard hold(messages->lock);
    return messages->lines;
  }

  // The order of these members matters. The engine's sink copies this pointer, so it must be set
  // up before the engine. Destruction runs backwards, so the recogniser goes before the engine
  // that made it.
  std::shared_ptr<Messages> messages;
  WhisperEngine engine;
  SpeechModel model;
  std::unique_ptr<Recognizer> recognizer;
};

TEST(WhisperRecognition, ARecordingGivesTheSameSegmentsWhateverCameBeforeItOnTheRecogniser) {
  // The generated models' text is nonsense that fails the decoding's quality
  // checks, so each window is decoded again at every higher temperature:
  // sampling, whose generators would run on from one recording to the next.
  const std::vector<std::int16_t> first = clip("0880");
  const std::vector<std::int16_t> second = clip("0930");
  // One recogniser is kept for all the runs on it, so anything left over from a recording would
  // reach the next one.
  Loaded used("generated-mini.en.bin");
  ASSERT_TRUE(used.recognizer);
  const std::string alone = used.recording(first);
  // Without this check, a recogniser that wrote nothing at all would pass the comparisons below.
  EXPECT_NE(alone.find('['), std::string::npos) << "random weights still write text: " << alone;
  (void)used.recording(second);
  EXPECT_EQ(used.recording(first), alone);
  (void)used.recording(second);
  (void)used.recording(first);
  EXPECT_EQ(used.recording(first), alone);
  // A newly loaded recogniser must agree as well, so the result does not depend on this one's
  // history either.
  EXPECT_EQ(Loaded("generated-mini.en.bin").recording(first), alone);
}

TEST(WhisperRecognition, TheWorkersTranscriptOfARecordingIsTheSameAfterOtherTasksOnItsThread) {
  // As a worker thread runs tasks: one recogniser, kept from task to task.
  TemporaryDirectory directory;
  const std::string first = directory.file("first.wav");
  const std::string second = directory.file("second.wav");
  writeFile(first, testing::wavOf(clip("0890")));
  writeFile(second, testing::wavOf(clip("0920")));
  // Goes through the worker's own path, from the audio file to the finished transcript. The
  // callback lends out the recogniser by plain pointer and Loaded keeps owning it, so it is still
  // there for the next call.
  const auto transcript = [](Loaded& loaded, const std::string& audio) {
    auto done = transcribeRecording(
        audio, loaded.model, 16000, [&]() -> TaskResult<Recognizer*> { return loaded.recognizer.get(); }, 3600,
        [](double, double) { return true; });
    // Another outcome becomes a text without a bracket, which the check on the first transcript
    // catches.
    if (!std::holds_alternative<Transcription>(done)) return std::string("did not succeed");
    std::string all;
    for (const Segment& s : std::get<Transcription>(done).transcript.segments) {
      all += std::to_string(s.start) + " " + std::to_string(s.end) + " [" + s.text + "]\n";
    }
    return all;
  };
  Loaded fresh("generated-mini.en.bin");
  const std::string alone = transcript(fresh, first);
  EXPECT_NE(alone.find('['), std::string::npos) << alone;
  // A second recogniser, since the first has already heard the recording. It hears the other file
  // first, and must then give what the fresh one gave.
  Loaded thread("generated-mini.en.bin");
  (void)transcript(thread, second);
  EXPECT_EQ(transcript(thread, first), alone);
}

TEST(WhisperRecognition, AStopIsHeardMidComputationLeavesNoTraceAndIsNoError) {
  const std::vector<std::int16_t> samples = clip("0870");
  Loaded loaded("generated-mini.en.bin");
  ASSERT_TRUE(loaded.recognizer);
  Recognizer& recognizer = *loaded.recognizer;
#if BRAMBLE_WHISPER_WRAPS_BACKEND_INIT
  // Asked after every step of a computation, not only between passes.
  EXPECT_TRUE(whisperStopsWithinComputations());
#endif
  // The uninterrupted result, taken before any stop, is what the recogniser must give again at the
  // end.
  const std::string whole = loaded.recording(samples);

  // Stops at the very first question, and again after the work has been under way for many
  // questions.
  for (const int stopAt : {1, 200}) {
    SCOPED_TRACE("stopped at question " + std::to_string(stopAt));
    int questions = 0;
    int askedAfterStop = 0;
    std::chrono::steady_clock::time_point stopAsked;
    recognizer.startRecording(loaded.model);
    auto stopped = recognizer.recognize(samples, [&](double) {
      // Counted before the number of questions goes up, so the stopping question itself is not
      // included. With stopAt 1, the first call finds 0 and answers no; a second call would find 1
      // and be counted.
      if (questions >= stopAt) ++askedAfterStop;
      if (++questions < stopAt) return true;
      stopAsked = std::chrono::steady_clock::now();
      return false;
    });
    const auto took = std::chrono::steady_clock::now() - stopAsked;
    // A stop is a success with nothing in it: the outer result holds, the inner one is empty. An
    // error here would make a task that was stopped look like one that failed.
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(askedAfterStop, 0);
    // Loosely, on a busy machine: the step at hand ends and nothing more is
    // computed (bench/whisper_bench measures it).
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  // Without starting a new recording either: the stopped call's state is
  // not used again.
  EXPECT_EQ(shown(recognizer.recognize(samples, always)), whole);
  // The library reports a stopped call as one that failed to encode or
  // decode: nothing of it reaches the log.
  EXPECT_EQ(loaded.logged(), std::vector<std::string>{});
}

TEST(WhisperRecognition, ThreadCountsGiveTheSameSegments) {
  struct Case {
    const char* model;
    const char* clip;
  };
  // With flash attention, whisper-cli -t 1 and -t 2 write other words here.
  const Case cases[] = {
      {"generated-mini.en.bin", "0880"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " on " + c.clip);
    const std::vector<std::int16_t> samples = clip(c.clip);
    // Each run loads its own engine and recogniser, so the thread count is the only difference
    // between the two.
    const std::string one = Loaded(c.model, 1).recording(samples);
    EXPECT_NE(one.find('['), std::string::npos) << one;
    EXPECT_EQ(Loaded(c.model, 2).recording(samples), one);
  }
}

TEST(WhisperRecognition, AutoDetectsALanguageOnceForTheRecording) {
  const std::vector<std::int16_t> samples = clip("0880");
  // Detection needs the multilingual model; the English-only ones do not serve "auto".
  Loaded loaded("generated-tiny.bin", 1, "auto");
  ASSERT_TRUE(loaded.recognizer);
  EXPECT_EQ(loaded.recognizer->detectedLanguage(), "");  // not before it has heard anything
  const std::string heard = loaded.recording(samples);
  EXPECT_FALSE(heard.starts_with("failed") || heard == "stopped") << heard;
  // What it heard is told, for the segments file and the JSON export.
  const std::string detected = loaded.recognizer->detectedLanguage();
  // With random weights the language found is arbitrary, so the test asks only that there is one
  // and that the request "auto" is not handed back as the answer.
  EXPECT_NE(detected, "");
  EXPECT_NE(detected, "auto");
  // The same samples with a language given: there is nothing to detect, and the answer must stay
  // empty rather than repeat "de".
  Loaded german("generated-tiny.bin", 1, "de");
  ASSERT_TRUE(german.recognizer);
  german.recording(samples);
  EXPECT_EQ(german.recognizer->detectedLanguage(), "") << "a language was asked for";
}

TEST(WhisperRecognition, AModelDamagedAfterItWasChosenFailsToLoadAndAGoodOneStillLoads) {
  ModelsDirectory models;
  // A file of its own and not a link from add(): it is overwritten below, while the generated
  // model must stay whole for the last line of the test.
  writeFile(models.path() + "/ggml-base.en.bin", testing::generatedWhisperModelBytes("generated-mini.en.bin"));
  const WhisperEngine engine(WhisperSettings{models.path(), std::nullopt, 1});
  auto model = engine.modelFor("en-US");
  ASSERT_TRUE(model);
  // The damage comes between the choice and the load, so the earlier verdict on the file no longer
  // holds and load() has to find out for itself.
  writeFile(models.path() + "/ggml-base.en.bin", testing::cutShort("generated-mini.en.bin"));
  auto loaded = engine.load(*model);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, "MODEL_LOAD_FAILED");
  EXPECT_TRUE(loaded.error().detail.starts_with("The Whisper model ggml-base.en.bin (" + models.path() +
                                                "/ggml-base.en.bin) cannot be used: it ends early, inside the tensor"))
      << loaded.error().detail;
  EXPECT_TRUE(loaded.error().detail.ends_with(", as an interrupted download or copy leaves it."))
      << loaded.error().detail;
  // Another engine loads a healthy model in the same process, so the failed load has left nothing
  // behind that hinders it.
  EXPECT_TRUE(Loaded("generated-mini.en.bin").recognizer);
}

/// Resident memory of this process, in bytes.
std::size_t residentBytes() {
  // The second number in this file counts the resident pages; the first is read only to get past
  // it. The page size turns pages into bytes. If the file cannot be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(WhisperRecognition, RecognisersOfOneModelShareItsWeights) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Skipping returns from the test at once, so the measurements below do not run in such a build.
  GTEST_SKIP() << "a sanitizer's shadow memory and allocator make resident memory say nothing about sharing";
#endif
  const std::string file = generatedWhisperModel("generated-tiny.en.bin");
  const WhisperEngine engine(WhisperSettings{"", file, 1});
  auto model = engine.modelFor("en");
  ASSERT_TRUE(model);
  const std::size_t before = residentBytes();
  auto first = engine.load(*model);
  ASSERT_TRUE(first);
  const std::size_t withOne = residentBytes();
  // The first recogniser is still held here, so its weights are in memory and there is something
  // to share.
  auto second = engine.load(*model);
  ASSERT_TRUE(second);
  const std::size_t withTwo = residentBytes();
  // Half the size of the file is the dividing line: a load that brings in the weights should add
  // more than that, and one that shares them less. The margin leaves room for each recogniser's
  // own state.
  const auto weights = std::filesystem::file_size(file);
  EXPECT_GT(withOne - before, weights / 2) << "the first loads the weights";
  EXPECT_LT(withTwo - withOne, weights / 2) << "the second shares them, adding only its own state";
}

}  // namespace
}  // namespace bramble::app

#endif
