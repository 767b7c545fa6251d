#include "app/engine/whisper_recognizer.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <whisper.h>

#include "app/engine/whisper_languages.h"

namespace bramble::app {
namespace {

constexpr double kSamplesPerSecond = WHISPER_SAMPLE_RATE;
// The library's timestamps count hundredths of a second.
constexpr double kTicksPerSecond = 100.0;

// Flash attention splits a one-token attention step among the threads and
// adds the parts up in an order that depends on their number, so that the
// thread count would change the words; without it every sum is computed by
// one thread, whatever their number.
constexpr bool kFlashAttention = false;

LibraryMessages& libraryMessages() {
  static LibraryMessages messages;
  return messages;
}

/// What one call of the library hears about: how far it is, and whether to
/// stop. The library asks whether to stop between its passes, and (see
/// stopAsked) its processor back end after every step of a computation,
/// both on the thread that called it.
struct CallWatch {
  const Recognizer::KeepGoing* keepGoing = nullptr;
  std::thread::id caller;
  double seconds = 0;   // audio in the call
  double searched = 0;  // of which the library has finished
  std::atomic<bool> stop = false;
};

/// The call of the library this thread is in, if any.
thread_local CallWatch* currentCall = nullptr;

/// Makes `watch` the thread's current call while it lives.
class InCall {
 public:
  explicit InCall(CallWatch& watch) { currentCall = &watch; }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;
  ~InCall() { currentCall = nullptr; }
};

bool stoppedByUs() { return currentCall != nullptr && currentCall->stop.load(std::memory_order_relaxed); }

/// The library's log: informational and debugging lines (dozens per model
/// load) are dropped; warnings and errors go to the sink, except those of a
/// call that we stopped (the library reports a stopped call as one that
/// failed to encode or decode). A continuation line has the level of the
/// line it continues.
void libraryMessage(ggml_log_level level, const char* text, void*) {
  static thread_local ggml_log_level previous = GGML_LOG_LEVEL_INFO;
  if (level == GGML_LOG_LEVEL_CONT) level = previous;
  previous = level;
  if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR) return;
  if (stoppedByUs()) return;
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

bool shouldAbort(void* data) {
  auto* watch = static_cast<CallWatch*>(data);
  if (!watch->stop.load(std::memory_order_relaxed) && std::this_thread::get_id() == watch->caller &&
      !(*watch->keepGoing)(watch->searched)) {
    watch->stop.store(true, std::memory_order_relaxed);
  }
  return watch->stop.load(std::memory_order_relaxed);
}

/// The processor back end's stop check, asked after every step of a
/// computation on the thread that started it (the back end's other threads
/// wait for that one at each step).
bool stopAsked(void*) { return currentCall != nullptr && shouldAbort(currentCall); }

/// Whether a processor back end was handed stopAsked.
std::atomic<bool> backEndWatched = false;

void heardProgress(whisper_context*, whisper_state*, int percent, void* data) {
  auto* watch = static_cast<CallWatch*>(data);
  watch->searched = std::clamp(percent, 0, 100) / 100.0 * watch->seconds;
}

struct StateFreer {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using StatePointer = std::unique_ptr<whisper_state, StateFreer>;

/// A new decoding state: the library's buffers for one recording, and its
/// samplers' generators, seeded afresh. None when memory runs out.
StatePointer newState(whisper_context* context) {
  try {
    return StatePointer(whisper_init_state(context));
  } catch (...) {
    return nullptr;
  }
}

/// The library's decoding parameters for `decoding`, as its reference
/// program makes them from its defaults.
whisper_full_params decodingParameters(const WhisperDecoding& decoding) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.strategy = decoding.beamSize > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
  params.beam_search.beam_size = decoding.beamSize;
  params.greedy.best_of = decoding.bestOf;
  params.temperature = 0.0f;
  params.temperature_inc = decoding.temperatureStep;
  params.entropy_thold = decoding.entropyThreshold;
  params.logprob_thold = decoding.logProbabilityThreshold;
  params.no_speech_thold = decoding.noSpeechThreshold;
  // Each call on its own: no text of an earlier window as a prompt.
  params.no_context = true;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  return params;
}

class WhisperRecognizer final : public Recognizer {
 public:
  WhisperRecognizer(std::shared_ptr<whisper_context> context, StatePointer state, int threads,
                    const WhisperDecoding& decoding)
      : context_(std::move(context)), state_(std::move(state)), threads_(threads), decoding_(decoding) {}

  double windowSeconds() const override { return WHISPER_CHUNK_SIZE; }

  void startRecording(const SpeechModel& model) override {
    language_ = model.engineLanguage.empty() ? "en" : model.engineLanguage;
    detecting_ = language_ == "auto";
    // The samplers' generators run on from one call to the next, and the
    // library seeds the first one only when it makes a state: a state that
    // decoded anything goes, so that what came before changes nothing. Its
    // buffers go with it at once; the next call makes the new one.
    if (used_) state_.reset();
    used_ = false;
  }

  TaskResult<std::optional<std::vector<Segment>>> recognize(std::span<const std::int16_t> samples,
                                                            const KeepGoing& keepGoing) override {
    if (!state_) state_ = newState(context_.get());
    if (!state_) {
      return std::unexpected(TaskFailure{failure_code::kOutOfMemory,
                                         "The worker ran out of memory for the Whisper engine's decoding state."});
    }
    // The library takes samples as floats in [-1, 1): each 16-bit value
    // scaled by 2^-15, exactly as its own WAV reader does.
    audio_.resize(samples.size());
    std::ranges::transform(samples, audio_.begin(), [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });

    CallWatch watch;
    watch.keepGoing = &keepGoing;
    watch.caller = std::this_thread::get_id();
    watch.seconds = static_cast<double>(samples.size()) / kSamplesPerSecond;

    whisper_full_params params = decodingParameters(decoding_);
    params.n_threads = threads_;
    params.language = language_.c_str();
    params.progress_callback = heardProgress;
    params.progress_callback_user_data = &watch;
    params.abort_callback = shouldAbort;
    params.abort_callback_user_data = &watch;

    int status = 0;
    used_ = true;
    {
      const InCall call(watch);
      try {
        status = whisper_full_with_state(context_.get(), state_.get(), params, audio_.data(),
                                         static_cast<int>(audio_.size()));
      } catch (...) {
        status = -1;
      }
    }
    if (watch.stop || status != 0) {
      // A computation cut short may leave the state half-way: the next
      // call starts from a new one.
      state_.reset();
    }
    if (watch.stop) return std::nullopt;
    if (status != 0) {
      return std::unexpected(
          TaskFailure{failure_code::kRecognitionFailed,
                      "The Whisper engine failed on the audio (status " + std::to_string(status) + ")."});
    }
    whisper_state* state = state_.get();
    // "auto" is decided once per recording, on its first window: the rest
    // of it is heard in the language detected there.
    if (language_ == "auto") {
      const int detected = whisper_full_lang_id_from_state(state);
      if (const char* code = whisper_lang_str(detected)) language_ = code;
    }
    std::vector<Segment> segments;
    const int count = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < count; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state, i);
      segments.push_back(Segment{
          static_cast<double>(whisper_full_get_segment_t0_from_state(state, i)) / kTicksPerSecond,
          static_cast<double>(whisper_full_get_segment_t1_from_state(state, i)) / kTicksPerSecond,
          text == nullptr ? "" : text,
          {},
      });
    }
    return segments;
  }

  std::string detectedLanguage() const override { return detecting_ && language_ != "auto" ? language_ : ""; }

 private:
  std::shared_ptr<whisper_context> context_;
  StatePointer state_;
  int threads_;
  WhisperDecoding decoding_;
  bool used_ = false;
  std::string language_ = "en";
  bool detecting_ = false;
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
    : settings_(std::move(settings)), notes_(messages) {
  libraryMessages().setSink(std::move(messages));
  takeOverLibraryLog();
}

std::optional<std::string> WhisperEngine::damageOf(const WhisperModelFile& model) const {
  const std::string key = model.path + "\n" + model.revision;
  {
    const std::lock_guard hold(checking_);
    if (const auto found = checked_.find(key); found != checked_.end()) return found->second;
  }
  // Outside the lock: a large model takes a while, and other threads may
  // want other files meanwhile.
  std::optional<std::string> damage;
  if (auto checked = checkWhisperModelFile(model.path); !checked) damage = std::move(checked.error());
  const std::lock_guard hold(checking_);
  checked_.emplace(key, damage);
  return damage;
}

void WhisperEngine::noteLeftOut(const std::string& path, const std::string& why) const {
  {
    const std::lock_guard hold(checking_);
    if (!noted_.insert(path + "\n" + why).second) return;
  }
  if (notes_) notes_("the Whisper model file " + path + " is left out: it " + why);
}

std::vector<WhisperModelFile> WhisperEngine::usableModels() const {
  std::vector<WhisperModelFile> usable;
  for (FoundWhisperFile& found : findWhisperModelFiles(settings_.modelDirectory, settings_.modelFile)) {
    if (!found.header) {
      noteLeftOut(found.path, found.header.error());
    } else if (const auto damage = damageOf(*found.header)) {
      noteLeftOut(found.path, *damage);
    } else {
      usable.push_back(std::move(*found.header));
    }
  }
  return usable;
}

TaskResult<SpeechModel> WhisperEngine::modelFor(std::string_view language) const {
  // A damaged file is never chosen: the next model, or the next engine,
  // serves the language instead. One interrupted download must not stop
  // every task of its languages.
  const std::vector<WhisperModelFile> models = usableModels();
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
      .tag = shownLanguageTag(language),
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
    parameters.flash_attn = kFlashAttention;
    whisper_context* made = whisper_init_with_params_no_state(&loader, parameters);
    if (made == nullptr) return loadFailed(model, "the engine refused it (see the worker log)");
    context.reset(made, ContextFreer{});
    // The revision of the file actually read: a file replaced since the
    // model was chosen is loaded under its own.
    const std::string loadedKey = model.modelFile + "\n" + reader->file().revision;
    std::erase_if(loaded_, [](const auto& entry) { return entry.second.expired(); });
    loaded_[loadedKey] = context;
  }
  // Made now to find out whether it can be: the first recording uses it.
  StatePointer state = newState(context.get());
  if (!state) return loadFailed(model, "no decoding state could be made for it (out of memory?)");
  return std::unique_ptr<Recognizer>(
      new WhisperRecognizer(std::move(context), std::move(state), std::max(1, settings_.threads), settings_.decoding));
}

std::vector<InstalledModel> WhisperEngine::installedModels() const {
  std::vector<FoundWhisperFile> found = findWhisperModelFiles(settings_.modelDirectory, settings_.modelFile);
  // In order of preference: the largest first; files whose header does not
  // read last, by name.
  std::ranges::stable_sort(found, std::ranges::greater{},
                           [](const FoundWhisperFile& file) { return file.header ? file.header->parameters + 1 : 0; });
  std::vector<InstalledModel> installed;
  installed.reserve(found.size());
  for (const FoundWhisperFile& file : found) {
    if (!file.header) {
      installed.push_back(InstalledModel{
          kWhisperEngineName,
          file.name,
          {},
          file.path + (file.missing ? ", missing: no file is there" : ", damaged: it " + file.header.error()),
          false});
      continue;
    }
    const WhisperModelFile& model = *file.header;
    std::string detail = model.size + (model.multilingual ? ", multilingual" : ", English only") + ", " + model.path;
    const std::optional<std::string> damage = damageOf(model);
    if (damage) detail += ", damaged: it " + *damage;
    installed.push_back(
        InstalledModel{kWhisperEngineName, model.name, whisperModelLanguages(model), detail, !damage.has_value()});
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

bool whisperStopsWithinComputations() { return backEndWatched.load(); }

std::string whisperVersion() { return whisper_version(); }

}  // namespace bramble::app

#if BRAMBLE_WHISPER_WRAPS_BACKEND_INIT
// The library makes its processor back end, which runs every computation,
// inside each decoding state, out of our reach, and asks our stop check only
// between passes of its encoder and decoder. The worker is linked with
// `--wrap=ggml_backend_init_by_type` (cmake/whisper.cmake): the library's
// calls of that function come here, and each processor back end it makes is
// handed the check that its computations ask after every step.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker's name for the library's own function
ggml_backend_t __real_ggml_backend_init_by_type(enum ggml_backend_dev_type type, const char* params);
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the linker sends the library's calls to
ggml_backend_t __wrap_ggml_backend_init_by_type(enum ggml_backend_dev_type type, const char* params) {
  ggml_backend_t backend = __real_ggml_backend_init_by_type(type, params);
  if (backend != nullptr && ggml_backend_is_cpu(backend)) {
    ggml_backend_cpu_set_abort_callback(backend, bramble::app::stopAsked, nullptr);
    bramble::app::backEndWatched.store(true);
  }
  return backend;
}
}
#endif
