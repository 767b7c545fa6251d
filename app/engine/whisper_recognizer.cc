#include "app/engine/whisper_recognizer.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <whisper.h>

#include "app/engine/whisper_languages.h"

namespace bramble::app {
namespace {

constexpr double kSamplesPerSecond = WHISPER_SAMPLE_RATE;
// The library's timestamps count hundredths of a second.
constexpr double kTicksPerSecond = 100.0;

LibraryMessages& libraryMessages() {
  static LibraryMessages messages;
  return messages;
}

/// The library's log: informational and debugging lines (dozens per model
/// load) are dropped; warnings and errors go to the sink. A continuation
/// line has the level of the line it continues.
void libraryMessage(ggml_log_level level, const char* text, void*) {
  static thread_local ggml_log_level previous = GGML_LOG_LEVEL_INFO;
  if (level == GGML_LOG_LEVEL_CONT) level = previous;
  previous = level;
  if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR) return;
  std::string_view line(text == nullptr ? "" : text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return;
  libraryMessages().write(line);
}

/// The library ends the process on a failed internal check, after this:
/// the thread's guard marks its task failed first.
void libraryAbort(const char* message) {
  const std::string_view line(message == nullptr ? "internal error" : message);
  libraryMessages().write(line);
  reportFatalError(line);
}

void takeOverLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(libraryMessage, nullptr);
    ggml_set_abort_callback(libraryAbort);
  });
}

struct ContextFreer {
  void operator()(whisper_context* context) const { whisper_free(context); }
};

std::unexpected<TaskFailure> loadFailed(const SpeechModel& model, const std::string& why) {
  return std::unexpected(TaskFailure{
      failure_code::kModelLoadFailed,
      oneLine("The Whisper model " + model.name + " (" + model.modelFile + ") cannot be used: " + why + ".")});
}

/// What one call of the library hears about: how far it is, and whether to
/// stop. The library asks whether to stop after every step of its
/// computation (hundreds a second), on the thread that called it.
struct CallWatch {
  const Recognizer::KeepGoing* keepGoing = nullptr;
  std::thread::id caller;
  double seconds = 0;   // audio in the call
  double searched = 0;  // of which the library has finished
  std::atomic<bool> stop = false;
};

bool shouldAbort(void* data) {
  auto* watch = static_cast<CallWatch*>(data);
  if (!watch->stop.load(std::memory_order_relaxed) && std::this_thread::get_id() == watch->caller &&
      !(*watch->keepGoing)(watch->searched)) {
    watch->stop.store(true, std::memory_order_relaxed);
  }
  return watch->stop.load(std::memory_order_relaxed);
}

void heardProgress(whisper_context*, whisper_state*, int percent, void* data) {
  auto* watch = static_cast<CallWatch*>(data);
  watch->searched = std::clamp(percent, 0, 100) / 100.0 * watch->seconds;
}

class WhisperRecognizer final : public Recognizer {
 public:
  WhisperRecognizer(std::shared_ptr<whisper_context> context, whisper_state* state, int threads)
      : context_(std::move(context)), state_(state), threads_(threads) {}
  WhisperRecognizer(const WhisperRecognizer&) = delete;
  WhisperRecognizer& operator=(const WhisperRecognizer&) = delete;
  ~WhisperRecognizer() override { whisper_free_state(state_); }

  double windowSeconds() const override { return WHISPER_CHUNK_SIZE; }

  void startRecording(const SpeechModel& model) override {
    language_ = model.engineLanguage.empty() ? "en" : model.engineLanguage;
  }

  TaskResult<std::optional<std::vector<Segment>>> recognize(std::span<const std::int16_t> samples,
                                                            const KeepGoing& keepGoing) override {
    // The library takes samples as floats in [-1, 1): each 16-bit value
    // scaled by 2^-15, exactly as its own WAV reader does.
    audio_.resize(samples.size());
    std::ranges::transform(samples, audio_.begin(), [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });

    CallWatch watch;
    watch.keepGoing = &keepGoing;
    watch.caller = std::this_thread::get_id();
    watch.seconds = static_cast<double>(samples.size()) / kSamplesPerSecond;

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads_;
    params.language = language_.c_str();
    // Greedy at temperature 0, and no retry at higher temperatures when a
    // window decodes badly: those retries sample at random.
    params.temperature = 0.0f;
    params.temperature_inc = 0.0f;
    params.greedy.best_of = 1;
    // Each call on its own: no text of an earlier window as a prompt.
    params.no_context = true;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    params.progress_callback = heardProgress;
    params.progress_callback_user_data = &watch;
    params.abort_callback = shouldAbort;
    params.abort_callback_user_data = &watch;

    int status = 0;
    try {
      status = whisper_full_with_state(context_.get(), state_, params, audio_.data(), static_cast<int>(audio_.size()));
    } catch (...) {
      status = -1;
    }
    if (watch.stop) return std::nullopt;
    if (status != 0) {
      return std::unexpected(
          TaskFailure{failure_code::kRecognitionFailed,
                      "The Whisper engine failed on the audio (status " + std::to_string(status) + ")."});
    }
    // "auto" is decided once per recording, on its first window: the rest
    // of it is heard in the language detected there.
    if (language_ == "auto") {
      const int detected = whisper_full_lang_id_from_state(state_);
      if (const char* code = whisper_lang_str(detected)) language_ = code;
    }
    std::vector<Segment> segments;
    const int count = whisper_full_n_segments_from_state(state_);
    for (int i = 0; i < count; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state_, i);
      segments.push_back(Segment{
          static_cast<double>(whisper_full_get_segment_t0_from_state(state_, i)) / kTicksPerSecond,
          static_cast<double>(whisper_full_get_segment_t1_from_state(state_, i)) / kTicksPerSecond,
          text == nullptr ? "" : text,
          {},
      });
    }
    return segments;
  }

 private:
  std::shared_ptr<whisper_context> context_;
  whisper_state* state_;
  int threads_;
  std::string language_ = "en";
  std::vector<float> audio_;
};

bool serves(const WhisperModelFile& model, const std::string& code) {
  if (code == "en") return true;
  if (!model.multilingual) return false;
  if (code == "auto") return true;
  const auto codes = whisperLanguageCodes();
  const auto at = std::ranges::find(codes, code);
  return at != codes.end() && at - codes.begin() < model.languages;
}

}  // namespace

WhisperEngine::WhisperEngine(WhisperSettings settings, std::function<void(std::string_view line)> messages)
    : settings_(std::move(settings)) {
  libraryMessages().setSink(std::move(messages));
  takeOverLibraryLog();
}

std::vector<WhisperModelFile> WhisperEngine::findModels(std::vector<std::string>* problems) const {
  return installedWhisperModels(settings_.modelDirectory, settings_.modelFile, problems);
}

TaskResult<SpeechModel> WhisperEngine::modelFor(std::string_view language) const {
  const std::vector<WhisperModelFile> models = findModels();
  const std::optional<std::string> code = whisperLanguageCode(language);
  const WhisperModelFile* best = nullptr;
  // The larger model; of two the same size, for English the English-only
  // one, which was trained for it alone.
  const auto better = [&code](const WhisperModelFile& a, const WhisperModelFile& b) {
    if (a.parameters != b.parameters) return a.parameters > b.parameters;
    return *code == "en" && !a.multilingual && b.multilingual;
  };
  if (code) {
    for (const WhisperModelFile& model : models) {
      if (serves(model, *code) && (best == nullptr || better(model, *best))) best = &model;
    }
  }
  if (best == nullptr) {
    return std::unexpected(unsupportedLanguage(language, installedLanguages(installedModels())));
  }
  return SpeechModel{
      .tag = displayLanguageTag(foldLanguageTag(language)),
      .acousticModel = {},
      .languageModel = {},
      .dictionary = {},
      .engine = kWhisperEngineName,
      .name = best->name,
      .modelFile = best->path,
      .engineLanguage = *code,
      .revision = best->revision,
  };
}

TaskResult<std::unique_ptr<Recognizer>> WhisperEngine::load(const SpeechModel& model) const {
  const std::lock_guard hold(loading_);
  std::shared_ptr<whisper_context> context;
  const std::string key = model.modelFile + "\n" + model.revision;
  if (const auto found = loaded_.find(key); found != loaded_.end()) context = found->second.lock();
  if (!context) {
    auto reader = WhisperModelReader::open(model.modelFile);
    if (!reader) return loadFailed(model, "it " + reader.error());
    whisper_model_loader loader{};
    loader.context = &*reader;
    loader.read = [](void* data, void* out, std::size_t bytes) {
      return static_cast<WhisperModelReader*>(data)->read(out, bytes);
    };
    loader.eof = [](void* data) { return static_cast<WhisperModelReader*>(data)->atEnd(); };
    loader.close = [](void*) {};
    whisper_context_params parameters = whisper_context_default_params();
    parameters.use_gpu = false;
    whisper_context* made = whisper_init_with_params_no_state(&loader, parameters);
    if (made == nullptr) return loadFailed(model, "the engine refused it (see the worker log)");
    context.reset(made, ContextFreer{});
    // The revision of the file actually read: a file replaced since the
    // model was chosen is loaded under its own.
    const std::string loadedKey = model.modelFile + "\n" + reader->file().revision;
    std::erase_if(loaded_, [](const auto& entry) { return entry.second.expired(); });
    loaded_[loadedKey] = context;
  }
  whisper_state* state = nullptr;
  try {
    state = whisper_init_state(context.get());
  } catch (...) {
    state = nullptr;
  }
  if (state == nullptr) return loadFailed(model, "no decoding state could be made for it (out of memory?)");
  return std::unique_ptr<Recognizer>(new WhisperRecognizer(std::move(context), state, std::max(1, settings_.threads)));
}

std::vector<InstalledModel> WhisperEngine::installedModels() const {
  std::vector<WhisperModelFile> models = findModels();
  // In order of preference: the largest first.
  std::ranges::stable_sort(models, std::ranges::greater{}, &WhisperModelFile::parameters);
  std::vector<InstalledModel> installed;
  for (const WhisperModelFile& model : models) {
    std::string detail = model.size + (model.multilingual ? ", multilingual" : ", English only") + ", " + model.path;
    if (auto checked = checkWhisperModelFile(model.path); !checked) detail += ", damaged: it " + checked.error();
    installed.push_back(InstalledModel{kWhisperEngineName, model.name, whisperModelLanguages(model), detail});
  }
  return installed;
}

std::vector<std::string> whisperModelLanguages(const WhisperModelFile& model) {
  if (!model.multilingual) return {"en"};
  std::vector<std::string> languages;
  const auto codes = whisperLanguageCodes();
  for (std::size_t i = 0; i < codes.size() && static_cast<int>(i) < model.languages; ++i) {
    languages.emplace_back(codes[i]);
  }
  languages.emplace_back("auto");
  return languages;
}

bool whisperRunsHere() {
#if defined(__x86_64__) && defined(BRAMBLE_WHISPER_X86_64_V3)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c") &&
         __builtin_cpu_supports("bmi2");
#else
  return true;
#endif
}

std::string whisperVersion() { return whisper_version(); }

}  // namespace bramble::app
