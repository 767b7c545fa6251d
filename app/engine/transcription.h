#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "app/engine/recognizer.h"
#include "app/engine/speech_model.h"
#include "app/task/task_failure.h"
#include "app/task/transcript.h"

namespace bramble::app {

/// A recording transcribed, with what it cost.
struct Transcription {
  Transcript transcript;
  double seconds = 0;             // wall clock, decoding and recognition
  double recognitionSeconds = 0;  // of which recognition
  /// The language the engine heard, when the task asked it to detect one
  /// ("auto"); empty when not known.
  std::string detectedLanguage;
};

/// The recording's transcription was stopped on request.
struct TranscriptionStopped {};

/// Hears seconds of audio done and the recording's declared length (0 when
/// unknown); returning false stops the transcription.
using ProgressCheck = std::function<bool(double doneSeconds, double totalSeconds)>;

using TranscriptionOutcome = std::variant<Transcription, TaskFailure, TranscriptionStopped>;

/// Transcribes the recording at `audioPath` with `model`: decodes it a piece
/// at a time, cuts it at pauses as it arrives and recognises the utterances
/// as soon as they are cut (one at a time, or as many neighbours together as
/// fit the recogniser's window), so memory stays the same whatever the
/// recording's length. Segments keep the recogniser's text, made readable
/// (see `readableText`); blank ones are dropped, and their times are clamped
/// to the audio recognised. The result depends on the file alone: not on
/// what was transcribed before, nor on what runs beside it.
///
/// `recognizer` is asked for the recogniser once the file has opened as
/// audio (a file that cannot be used fails before any model is loaded).
/// `progress` is asked after each decoded piece, within each utterance
/// between the recogniser's pieces, and after each utterance. A recogniser
/// that works on several pieces at once (`Recognizer::piecesAtOnce`) is
/// handed that many ahead; their segments are taken back in order, and
/// those still out when the recording ends early are dropped.
/// Failures: those of `AudioReader` and of the recogniser, and
/// "AUDIO_TOO_LONG" for a recording that claims, or turns out to have, more
/// than `maximumSeconds` of audio.
[[nodiscard]] TranscriptionOutcome transcribeRecording(const std::string& audioPath, const SpeechModel& model,
                                                       int sampleRate,
                                                       const std::function<TaskResult<Recognizer*>()>& recognizer,
                                                       double maximumSeconds, const ProgressCheck& progress);

/// A recogniser's text as documents show it: well-formed UTF-8 (each byte
/// that starts no well-formed sequence becomes U+FFFD, as when a character's
/// bytes were split between two segments) without white space at either end.
std::string readableText(std::string_view text);

}  // namespace bramble::app
