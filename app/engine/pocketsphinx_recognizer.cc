#include "app/engine/pocketsphinx_recognizer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

namespace bramble::app {
namespace {

namespace fs = std::filesystem;

// 100 feature frames a second: the recogniser's frame rate for 16 kHz audio.
constexpr double kFramesPerSecond = 100.0;
constexpr double kSamplesPerSecond = 16000.0;
// The search is asked whether to go on after every this many frames (0.4 s
// of audio, some 0.05 to 0.1 s of work).
constexpr int kFramesPerPiece = 40;

LibraryMessages& libraryMessages() {
  static LibraryMessages messages;
  return messages;
}

/// The library's log callback. Its informational messages (hundreds of
/// lines per model load) are dropped; warnings and errors go to the sink, a
/// fatal error also to the thread's guard, since the library ends the
/// process right after reporting it.
void libraryMessage(void*, err_lvl_t level, const char* format, ...) {
  if (level < ERR_WARN) return;
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::string_view line(text);
  while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return;
  libraryMessages().write(line);
  if (level == ERR_FATAL) reportFatalError(line);
}

/// The library logs to the terminal by default; a worker has none.
void takeOverLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No log stream (the configuration table is printed to it), only the
    // callback.
    err_set_logfp(nullptr);
    err_set_callback(libraryMessage, nullptr);
  });
}

class PocketSphinxRecognizer final : public Recognizer {
 public:
  PocketSphinxRecognizer(ps_decoder_t* decoder, UtteranceSearch search) : decoder_(decoder) {
    // The library normalises an utterance by its own mean only when it is
    // handed the whole utterance in one call, which then cannot be stopped
    // before its end; fed in pieces it switches for good to a running
    // estimate, and the words heard change. So for a model that asks for
    // the whole-utterance mean (and no gain control), the recogniser takes
    // that step itself, exactly as the library does, and turns the
    // library's own off. Any other model is searched in one call.
    feat_t* features = ps_get_feat(decoder_);
    if (search == UtteranceSearch::inPieces && features->cmn == CMN_BATCH && features->agc == AGC_NONE) {
      features->cmn = CMN_NONE;
      normaliser_ = cmn_init(fe_get_output_size(ps_get_fe(decoder_)));
    }
  }
  PocketSphinxRecognizer(const PocketSphinxRecognizer&) = delete;
  PocketSphinxRecognizer& operator=(const PocketSphinxRecognizer&) = delete;
  ~PocketSphinxRecognizer() override {
    if (normaliser_ != nullptr) cmn_free(normaliser_);
    ps_free(decoder_);
  }

  TaskResult<std::optional<std::vector<Segment>>> recognize(std::span<const std::int16_t> samples,
                                                            const KeepGoing& keepGoing) override {
    // A stopped utterance is still open in the library, which starts no
    // other before it is ended. Ending it runs the final pass over what was
    // searched of it, so that is left to the next utterance rather than
    // made to delay the stop; its result is dropped.
    if (open_) {
      open_ = false;
      (void)ps_end_utt(decoder_);
    }
    // A new stream for every utterance: the library otherwise keeps its
    // noise estimate from one utterance to the next, so the words heard
    // would depend on what this recogniser heard before.
    if (ps_start_stream(decoder_) < 0 || ps_start_utt(decoder_) < 0) return failed();
    open_ = true;
    const Search search = normaliser_ != nullptr ? searchInPieces(samples, keepGoing) : searchWhole(samples, keepGoing);
    if (search == Search::failed) return failed();
    if (search == Search::stopped) return std::nullopt;
    open_ = false;
    if (ps_end_utt(decoder_) < 0) return failed();
    Segment segment = heard();
    if (segment.text.empty()) return std::vector<Segment>{};
    return std::vector<Segment>{std::move(segment)};
  }

 private:
  enum class Search { done, stopped, failed };

  static std::unexpected<TaskFailure> failed() {
    return std::unexpected(TaskFailure{failure_code::kRecognitionFailed, "The recogniser failed on the audio."});
  }

  /// The library's own road: the utterance in one call.
  Search searchWhole(std::span<const std::int16_t> samples, const KeepGoing& keepGoing) {
    if (ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, TRUE) < 0) return Search::failed;
    return keepGoing(static_cast<double>(samples.size()) / kSamplesPerSecond) ? Search::done : Search::stopped;
  }

  /// The same search a piece at a time. The cepstra are computed as the
  /// library's one-call road computes them (same front end, same calls),
  /// normalised by the utterance's mean, and handed to the search in pieces.
  Search searchInPieces(std::span<const std::int16_t> samples, const KeepGoing& keepGoing) {
    fe_t* frontEnd = ps_get_fe(decoder_);
    const feat_t* features = ps_get_feat(decoder_);
    const int window = feat_window_size(features);
    const int16* audio = samples.data();
    std::size_t left = samples.size();
    int32 frames = 0;
    if (fe_process_frames(frontEnd, nullptr, &left, nullptr, &frames, nullptr) < 0) return Search::failed;
    // Room for the frame that ending the utterance may add, and for the
    // copies of the last frame below.
    makeRows(static_cast<std::size_t>(frames) + 1 + static_cast<std::size_t>(window), fe_get_output_size(frontEnd));
    if (fe_start_utt(frontEnd) < 0 || fe_process_frames(frontEnd, &audio, &left, rows_.data(), &frames, nullptr) < 0) {
      return Search::failed;
    }
    int32 last = 0;
    if (fe_end_utt(frontEnd, rows_[static_cast<std::size_t>(frames)], &last) < 0) return Search::failed;
    frames += last;
    if (frames == 0) return Search::done;
    cmn(normaliser_, rows_.data(), features->varnorm, frames);
    // Each frame's features look `window` frames ahead; the library fills
    // the missing ones after the last frame with copies of it, but only when
    // it has the whole utterance at once. These copies do the same.
    for (int i = 0; i < window; ++i) {
      std::copy_n(rows_[static_cast<std::size_t>(frames - 1)], width_,
                  rows_[static_cast<std::size_t>(frames) + static_cast<std::size_t>(i)]);
    }
    const int total = frames + window;
    for (int at = 0; at < total; at += kFramesPerPiece) {
      const int count = std::min(kFramesPerPiece, total - at);
      if (ps_process_cep(decoder_, rows_.data() + at, count, FALSE, FALSE) < 0) return Search::failed;
      if (!keepGoing(std::min(at + count, frames) / kFramesPerSecond)) return Search::stopped;
    }
    return Search::done;
  }

  /// `count` rows of cepstra, `width` values each, in one block.
  void makeRows(std::size_t count, int width) {
    width_ = width;
    storage_.assign(count * static_cast<std::size_t>(width), 0);
    rows_.resize(count);
    for (std::size_t i = 0; i < count; ++i) rows_[i] = storage_.data() + i * static_cast<std::size_t>(width);
  }

  /// The words of the utterance just ended.
  Segment heard() {
    Segment segment;
    bool any = false;
    for (ps_seg_t* word = ps_seg_iter(decoder_); word != nullptr; word = ps_seg_next(word)) {
      const std::string text = displayWord(ps_seg_word(word));
      if (text.empty()) continue;
      int first = 0;
      int last = 0;
      ps_seg_frames(word, &first, &last);
      if (!any) segment.start = first / kFramesPerSecond;
      segment.end = (last + 1) / kFramesPerSecond;
      if (any) segment.text += ' ';
      segment.text += text;
      segment.words.push_back({first / kFramesPerSecond, (last + 1) / kFramesPerSecond, text});
      any = true;
    }
    return segment;
  }

  ps_decoder_t* decoder_;
  cmn_t* normaliser_ = nullptr;  // null: the library normalises, in one call
  bool open_ = false;            // an utterance was started and not ended
  int width_ = 0;
  std::vector<mfcc_t> storage_;
  std::vector<mfcc_t*> rows_;
};

bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::optional<fs::path> languageModelIn(const fs::path& directory, const std::string& tag) {
  for (const char* suffix : {".lm.bin", ".lm", ".lm.dmp"}) {
    fs::path candidate = directory / (tag + suffix);
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

/// The dictionary: the one named after the language if there is such a
/// file, else the first "*.dict" by name, so the choice never depends on the
/// order the directory lists its entries in.
std::optional<fs::path> dictionaryIn(const fs::path& directory, const std::string& tag) {
  std::vector<fs::path> dictionaries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".dict" && isFile(entry.path())) dictionaries.push_back(entry.path());
  }
  if (dictionaries.empty()) return std::nullopt;
  std::ranges::sort(dictionaries);
  for (const fs::path& dictionary : dictionaries) {
    if (dictionary.stem().string().find(tag) != std::string::npos) return dictionary;
  }
  return dictionaries.front();
}

}  // namespace

PocketSphinxEngine::PocketSphinxEngine(std::string modelDirectory, std::function<void(std::string_view line)> messages,
                                       UtteranceSearch search)
    : modelDirectory_(std::move(modelDirectory)), search_(search) {
  libraryMessages().setSink(std::move(messages));
  takeOverLibraryLog();
}

TaskResult<SpeechModel> PocketSphinxEngine::modelFor(std::string_view language) const {
  return modelForLanguage(language, installedPocketSphinxModels(modelDirectory_));
}

std::vector<InstalledModel> PocketSphinxEngine::installedModels() const {
  std::vector<InstalledModel> installed;
  for (const SpeechModel& model : installedPocketSphinxModels(modelDirectory_)) {
    installed.push_back(InstalledModel{model.engine, model.name, {model.tag}, "in " + modelDirectory_});
  }
  return installed;
}

TaskResult<std::unique_ptr<Recognizer>> PocketSphinxEngine::load(const SpeechModel& model) const {
  std::vector<std::string> arguments = {
      "-hmm",
      model.acousticModel,
      "-lm",
      model.languageModel,
      "-dict",
      model.dictionary,
      // The audio arrives already cut at pauses, so the library's own
      // silence removal stays off: every frame then maps to a time.
      "-remove_silence",
      "no",
      // Each utterance is normalised on its own, so neither an earlier
      // utterance nor an earlier task changes what is heard in it.
      "-cmn",
      "batch",
      // A bound on the search per frame: noisy stretches otherwise make it
      // balloon, and on speech it costs no accuracy measured here.
      "-maxhmmpf",
      "10000",
  };
  std::vector<char*> argv;
  argv.reserve(arguments.size());
  for (std::string& argument : arguments) argv.push_back(argument.data());

  // Loading is serialized: the library was written for one decoder being
  // made at a time, and loading is rare.
  static std::mutex loading;
  const std::lock_guard hold(loading);
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (config == nullptr) {
    return std::unexpected(
        TaskFailure{failure_code::kModelLoadFailed, "The speech model settings for " + model.tag + " were refused."});
  }
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);  // the decoder holds its own reference
  if (decoder == nullptr) {
    return std::unexpected(TaskFailure{
        failure_code::kModelLoadFailed,
        oneLine("The speech model for " + model.tag + " could not be loaded from " + model.acousticModel + "."),
    });
  }
  return std::unique_ptr<Recognizer>(new PocketSphinxRecognizer(decoder, search_));
}

std::vector<SpeechModel> installedPocketSphinxModels(const std::string& modelDirectory) {
  std::vector<SpeechModel> models;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(modelDirectory, error)) {
    const std::string name = entry.path().filename().string();
    if (name != foldLanguageTag(name) || !isDirectory(entry.path())) continue;
    const fs::path acoustic = entry.path() / name;
    if (!isDirectory(acoustic) || !isFile(acoustic / "mdef")) continue;
    const auto languageModel = languageModelIn(entry.path(), name);
    const auto dictionary = dictionaryIn(entry.path(), name);
    if (!languageModel || !dictionary) continue;
    models.push_back(SpeechModel{
        .tag = displayLanguageTag(name),
        .acousticModel = acoustic.string(),
        .languageModel = languageModel->string(),
        .dictionary = dictionary->string(),
        .engine = kPocketSphinxEngineName,
        .name = name,
    });
  }
  std::ranges::sort(models, {}, &SpeechModel::tag);
  return models;
}

std::string displayWord(std::string_view word) {
  if (word.empty() || word.front() == '<' || word.front() == '[' || word.starts_with("++")) return {};
  if (const std::size_t mark = word.find('('); mark != std::string_view::npos && mark > 0 && word.back() == ')') {
    word = word.substr(0, mark);
  }
  return std::string(word);
}

}  // namespace bramble::app
