#pragma once

#include <functional>
#include <string>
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
};

/// The recording's transcription was stopped on request.
struct TranscriptionStopped {};

/// Hears seconds of audio done and the recording's declared length (0 when
/// unknown); returning false stops the transcription.
using ProgressCheck = std::function<bool(double doneSeconds, double totalSeconds)>;

/// Transcribes the recording at `audioPath` with `model`: decodes it a piece
/// at a time, cuts it at pauses as it arrives and recognises each utterance
/// as soon as it is cut, so memory stays the same whatever the recording's
/// length. The result depends on the file alone: not on what was transcribed
/// before, nor on what runs beside it.
///
/// `recognizer` is asked for the recogniser once the file has opened as
/// audio (a file that cannot be used fails before any model is loaded).
/// `progress` is asked after each decoded piece, within each utterance
/// between the recogniser's pieces, and after each utterance.
/// Failures: those of `AudioReader` and of the recogniser, and
/// "AUDIO_TOO_LONG" for a recording that claims, or turns out to have, more
/// than `maximumSeconds` of audio.
[[nodiscard]] std::variant<Transcription, TaskFailure, TranscriptionStopped> transcribeRecording(
    const std::string& audioPath, const SpeechModel& model, int sampleRate,
    const std::function<TaskResult<Recognizer*>()>& recognizer, double maximumSeconds, const ProgressCheck& progress);

}  // namespace bramble::app
