// Transcribes one recording with one engine, as the worker does, and prints
// what it cost: for bench/whisper_bench.
//
//   bramble_transcribe_once whisper <model.bin> <audio> <threads> [language]
//   bramble_transcribe_once pocketsphinx <model-dir> <audio> [language]
//
// Whisper decodes with the worker's settings; RETRIES=0 leaves out the
// decoding again at higher temperatures.
//
// Prints "seconds=<wall> audio=<seconds> rtf=<wall/audio> peak_rss_mib=<MiB>
// segments=<count> load=<seconds>" on one line.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/engine/pocketsphinx_recognizer.h"
#include "app/engine/transcription.h"
#if BRAMBLE_WITH_WHISPER
#include "app/engine/whisper_recognizer.h"
#endif

namespace {

double peakMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bramble::app;
  if (argc < 4) {
    std::fputs("usage: bramble_transcribe_once whisper|pocketsphinx <model> <audio> [threads] [language]\n", stderr);
    return 2;
  }
  const std::string_view kind = argv[1];
  const std::string model = argv[2];
  const std::string audio = argv[3];
  std::unique_ptr<SpeechEngine> engine;
  std::string language = "en-US";
  if (kind == "whisper") {
#if BRAMBLE_WITH_WHISPER
    const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
    if (argc > 5) language = argv[5];
    WhisperSettings settings{"", model, threads};
    // RETRIES=0: no decoding again at higher temperatures (what a trained
    // model mostly does; a generated one's nonsense is retried every time).
    if (const char* retries = std::getenv("RETRIES"); retries != nullptr && std::string_view(retries) == "0") {
      settings.decoding.temperatureStep = 0;
    }
    engine = std::make_unique<WhisperEngine>(settings);
#else
    std::fputs("built without Whisper\n", stderr);
    return 1;
#endif
  } else {
    if (argc > 4) language = argv[4];
    engine = std::make_unique<PocketSphinxEngine>(model);
  }
  auto chosen = engine->modelFor(language);
  if (!chosen) {
    std::fprintf(stderr, "%s\n", chosen.error().detail.c_str());
    return 1;
  }
  const auto loadStart = std::chrono::steady_clock::now();
  auto recognizer = engine->load(*chosen);
  if (!recognizer) {
    std::fprintf(stderr, "%s\n", recognizer.error().detail.c_str());
    return 1;
  }
  const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
  // STOP_AFTER=<seconds>: another thread asks to stop once that much time
  // has passed; prints how long the computation went on after the request.
  const char* stopAfter = std::getenv("STOP_AFTER");
  std::atomic<bool> stop = false;
  std::chrono::steady_clock::time_point stopAsked;
  std::mutex lock;
  std::condition_variable finished;
  bool ended = false;
  std::thread stopper;
  if (stopAfter != nullptr) {
    stopper = std::thread([&] {
      std::unique_lock hold(lock);
      const auto delay = std::chrono::duration<double>(std::atof(stopAfter));
      if (finished.wait_for(hold, delay, [&] { return ended; })) return;
      stopAsked = std::chrono::steady_clock::now();
      stop = true;
    });
  }
  auto done = transcribeRecording(
      audio, *chosen, engine->sampleRate(), [&]() -> TaskResult<Recognizer*> { return recognizer->get(); }, 12 * 3600,
      [&](double, double) { return !stop.load(); });
  const auto returned = std::chrono::steady_clock::now();
  if (stopper.joinable()) {
    {
      const std::lock_guard hold(lock);
      ended = true;
    }
    finished.notify_all();
    stopper.join();
  }
  if (stop) {
    std::printf("stopped=%d stop_seconds=%.3f\n", std::holds_alternative<TranscriptionStopped>(done) ? 1 : 0,
                std::chrono::duration<double>(returned - stopAsked).count());
    return 0;
  }
  if (!std::holds_alternative<Transcription>(done)) {
    std::fputs("transcription failed\n", stderr);
    return 1;
  }
  const Transcription& t = std::get<Transcription>(done);
  std::printf("seconds=%.3f audio=%.2f rtf=%.3f peak_rss_mib=%.1f segments=%zu load=%.2f\n", t.seconds,
              t.transcript.duration, t.transcript.duration > 0 ? t.seconds / t.transcript.duration : 0, peakMiB(),
              t.transcript.segments.size(), load);
  return 0;
}
