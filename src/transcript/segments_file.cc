/*
 * Converts a transcript to the JSON of the segments file and back. Encoding builds a JSON tree and
 * writes it on one line. Decoding parses without exceptions, settles the version first, then reads
 * the file's own members, and last walks the segments and their words in order. It stops at the
 * first thing that is wrong, and the error names the place, counted from 1, so a caller gets
 * either a complete transcript or an error.
 */
#include "transcript/segments_file.h"

#include <nlohmann/json.hpp>

#include "base/decimal.h"

namespace bramble {
namespace {

using nlohmann::json;

// `what` is a clause without a full stop, since the sentence around it adds one.
Error invalid(std::string what) {
  return Error{std::string(kSegmentsFileErrorDomain), 1, "The segments file is not valid: " + std::move(what) + "."};
}

json timed(double start, double end, const std::string& text) {
  // nlohmann's default object sorts its keys, so the order of these assignments does not show in
  // the file.
  json member = json::object();
  member["start"] = toMilliseconds(start);
  member["end"] = toMilliseconds(end);
  member["text"] = text;
  return member;
}

/// Reads members of one object, remembering the first thing that is wrong.
class Reader {
 public:
  // Keeps a reference to `object`, which must outlive the reader. `where` is put directly in front
  // of the member's name, so it is empty or ends in a space.
  Reader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  bool text(const char* key, std::string& out) {
    const json* value = member(key);
    // A missing member and one of the wrong type are reported alike, and `out` is left as it was.
    if (value == nullptr || !value->is_string()) return wrong(key, "text");
    out = value->get<std::string>();
    return true;
  }

  bool time(const char* key, double& out) {
    const json* value = member(key);
    if (value == nullptr || !value->is_number()) return wrong(key, "a number");
    out = value->get<double>();
    // `out` already holds the negative value at this point, so a caller must not use it after a
    // false result.
    if (out < 0) return wrong(key, "a time of at least 0");
    return true;
  }

  /// The array at `key`; an absent one is empty when `optional`.
  const json* array(const char* key, bool optional = false) {
    // Static, because its address is returned and has to stay valid after the call.
    static const json kEmpty = json::array();
    const json* value = member(key);
    // Optional covers absence only: a member that is present but not an array, null included,
    // still fails below.
    if (value == nullptr && optional) return &kEmpty;
    if (value == nullptr || !value->is_array()) {
      wrong(key, "an array");
      return nullptr;
    }
    return value;
  }

  const std::string& problem() const { return problem_; }

 private:
  const json* member(const char* key) {
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }

  // Returns false so that a check can report and fail in one statement. The first problem is kept:
  // with the prefix "segment 2 " and the key "start" it reads: segment 2 "start" is not a number.
  bool wrong(const char* key, const char* expected) {
    if (problem_.empty()) problem_ = where_ + "\"" + key + "\" is not " + expected;
    return false;
  }

  const json& object_;
  std::string where_;
  std::string problem_;
};

// Reads the members that segments and words have in common; `Timed` needs `start`, `end` and
// `text`. The words of a segment are left to the caller.
template <class Timed>
Result<Timed> readTimed(const json& value, const std::string& where) {
  if (!value.is_object()) return std::unexpected(invalid(where + "is not an object"));
  Timed timed;
  Reader reader(value, where);
  // Evaluation stops at the first failure, so the problem reported follows this order.
  if (!reader.time("start", timed.start) || !reader.time("end", timed.end) || !reader.text("text", timed.text)) {
    return std::unexpected(invalid(reader.problem()));
  }
  // Equal times pass: an entry may have no length.
  if (timed.end < timed.start) return std::unexpected(invalid(where + "ends before it starts"));
  return timed;
}

}  // namespace

std::string encodeSegmentsFile(const Transcript& transcript) {
  json segments = json::array();
  for (const Segment& segment : transcript.segments) {
    json member = timed(segment.start, segment.end, segment.text);
    // Left out when empty; the decoder reads an absent list as no words, so the round trip holds.
    if (!segment.words.empty()) {
      json words = json::array();
      for (const TimedWord& word : segment.words) words.push_back(timed(word.start, word.end, word.text));
      member["words"] = std::move(words);
    }
    segments.push_back(std::move(member));
  }
  json file = json::object();
  file["version"] = kSegmentsFileVersion;
  file["audioPath"] = transcript.sourcePath;
  file["language"] = transcript.language;
  file["engine"] = transcript.engine;
  file["model"] = transcript.model;
  file["duration"] = toMilliseconds(transcript.duration);
  file["segments"] = std::move(segments);
  if (!transcript.note.empty()) file["note"] = transcript.note;
  if (!transcript.detectedLanguage.empty()) file["detectedLanguage"] = transcript.detectedLanguage;
  // -1 means no indentation, which keeps the JSON on one line. With the default error handler,
  // dump would throw on text that is not valid UTF-8.
  return file.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<Transcript> decodeSegmentsFile(std::string_view bytes) {
  // With exceptions off, a syntax error gives a discarded value, which the next check catches.
  const json file = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded()) return std::unexpected(invalid("it is not JSON"));
  if (!file.is_object()) return std::unexpected(invalid("it is not a JSON object"));
  const auto version = file.find("version");
  // A version written as 1.0 is a floating-point number to the parser and is refused.
  if (version == file.end() || !version->is_number_integer()) {
    return std::unexpected(invalid("\"version\" is not a whole number"));
  }
  // Checked before the other members, so that a file of another version is reported as such and
  // not as one with a faulty member.
  if (*version != kSegmentsFileVersion) {
    return std::unexpected(invalid("its version is " + version->dump() + "; this program reads version " +
                                   std::to_string(kSegmentsFileVersion)));
  }
  Transcript transcript;
  Reader reader(file, "");
  if (!reader.text("audioPath", transcript.sourcePath) || !reader.text("language", transcript.language) ||
      !reader.text("engine", transcript.engine) || !reader.text("model", transcript.model) ||
      !reader.time("duration", transcript.duration)) {
    return std::unexpected(invalid(reader.problem()));
  }
  const json* segments = reader.array("segments");
  if (segments == nullptr) return std::unexpected(invalid(reader.problem()));
  // `text` treats absence as an error, so presence is tested first. An absent note stays empty,
  // and one of the wrong type fails the whole file.
  if (file.contains("note") && !reader.text("note", transcript.note)) return std::unexpected(invalid(reader.problem()));
  if (file.contains("detectedLanguage") && !reader.text("detectedLanguage", transcript.detectedLanguage)) {
    return std::unexpected(invalid(reader.problem()));
  }
  for (std::size_t index = 0; index < segments->size(); ++index) {
    const std::string where = "segment " + std::to_string(index + 1) + " ";
    auto segment = readTimed<Segment>((*segments)[index], where);
    if (!segment) return std::unexpected(std::move(segment.error()));
    // `readTimed` has already established that this element is an object and keeps its own reader
    // to itself, so the word list needs a second one.
    Reader words((*segments)[index], where);
    const json* list = words.array("words", /*optional=*/true);
    if (list == nullptr) return std::unexpected(invalid(words.problem()));
    for (std::size_t at = 0; at < list->size(); ++at) {
      auto word = readTimed<TimedWord>((*list)[at], where + "word " + std::to_string(at + 1) + " ");
      if (!word) return std::unexpected(std::move(word.error()));
      // Word times are not compared with those of the segment, nor word texts with its text; code
      // that pairs them has to check for itself.
      segment->words.push_back(std::move(*word));
    }
    transcript.segments.push_back(std::move(*segment));
  }
  return transcript;
}

}  // namespace bramble
