#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "transcript/transcript.h"

namespace bramble {

/// The segments file: a succeeded task's transcript as JSON, kept beside its
/// documents so that it can be rendered again in other forms. One object:
///   "version"   1 (a reader refuses a version it does not know);
///   "audioPath", "language", "engine", "model": text;
///   "duration"  seconds of audio;
///   "segments"  an array of {"start", "end" (seconds), "text", and "words":
///               an array of {"start", "end", "text"} where the engine gives
///               word times};
///   "note"      only when the transcript carries one;
///   "detectedLanguage"  only when the engine detected the language.
/// Times are written to the millisecond.
/// Members that a version-1 reader does not know are ignored, so later
/// additions that keep the meaning of these stay version 1.
inline constexpr int kSegmentsFileVersion = 1;

/// Domain of the errors of `decodeSegmentsFile`.
inline constexpr std::string_view kSegmentsFileErrorDomain = "BrambleSegmentsFile";

/// The file's bytes: one line of JSON and a line feed. Text that is not
/// valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string encodeSegmentsFile(const Transcript& transcript);

/// The transcript that `encodeSegmentsFile` wrote. Fails, with a description
/// that says what is wrong, on text that is not JSON, a missing or mistyped
/// member, a negative or reversed time, or a version other than 1.
[[nodiscard]] Result<Transcript> decodeSegmentsFile(std::string_view bytes);

}  // namespace bramble
