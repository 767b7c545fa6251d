/*
 * Turns a server's reply into checked segments or a one-line reason for refusing it, and builds
 * the WAV bytes of an upload. Reading stops at the first wrong segment and gives up those already
 * read, so a caller gets the whole answer or none of it. Error replies go through the message
 * picker instead, which masks the secret before it shortens the text.
 */
#include "app/engine/remote_answer.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/engine/whisper_languages.h"
#include "base/one_line.h"
#include "base/utf8.h"

namespace bramble::app {
namespace {

using nlohmann::json;

std::string seconds(double value) {
  // A huge number does not overrun the buffer: snprintf cuts it to 31 characters.
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

/// `text` cut to at most `limit` bytes at a character's boundary.
std::string cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const auto decoded = utf8::decodeFirst(text.substr(end));
    // A byte that does not decode counts as one, so the loop moves on through broken UTF-8.
    const std::size_t length = decoded ? decoded->length : 1;
    // Room for the three dots is kept back: 12 plain letters with a limit of 10 give 7 letters and
    // "...".
    if (end + length + 3 > limit) break;
    end += length;
  }
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace

std::expected<RemoteAnswer, std::string> readRemoteAnswer(std::string_view body, double pieceSeconds) {
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
  const json answer = json::parse(body.begin(), body.end(), nullptr, false);
  if (answer.is_discarded()) return std::unexpected("the answer is not JSON");
  if (!answer.is_object()) return std::unexpected("the answer is not a JSON object");
  const auto segments = answer.find("segments");
  if (segments == answer.end() || !segments->is_array()) {
    return std::unexpected("the answer has no \"segments\" (the server must answer in the verbose_json form)");
  }
  RemoteAnswer read;
  double previousStart = 0;
  for (std::size_t i = 0; i < segments->size(); ++i) {
    const json& segment = (*segments)[i];
    const std::string which = "segment " + std::to_string(i + 1);
    if (!segment.is_object()) return std::unexpected(which + " is not an object");
    const auto start = segment.find("start");
    const auto end = segment.find("end");
    const auto text = segment.find("text");
    if (start == segment.end() || end == segment.end() || !start->is_number() || !end->is_number()) {
      return std::unexpected(which + " has no \"start\" and \"end\" times");
    }
    if (text == segment.end() || !text->is_string()) return std::unexpected(which + " has no \"text\"");
    const double from = start->get<double>();
    const double to = end->get<double>();
    if (!std::isfinite(from) || !std::isfinite(to) || from < 0) {
      return std::unexpected(which + " has an impossible time (" + seconds(from) + " s to " + seconds(to) + " s)");
    }
    // Only the starts of neighbours are compared, so overlaps pass: 0 to 5 s and then 4 to 8 s is
    // taken, a third segment starting at 3 s is not.
    if (to < from || from < previousStart) {
      return std::unexpected(which + "'s times go backwards (" + seconds(from) + " s to " + seconds(to) + " s)");
    }
    if (to > pieceSeconds + kSegmentOverhangSeconds) {
      return std::unexpected(which + " ends at " + seconds(to) + " s, past the piece of " + seconds(pieceSeconds) +
                             " s");
    }
    previousStart = from;
    read.segments.push_back(Segment{from, to, text->get<std::string>(), {}});
  }
  if (const auto language = answer.find("language"); language != answer.end() && language->is_string()) {
    read.language = detectedLanguageCode(language->get<std::string>()).value_or("");
  }
  return read;
}

std::string serverMessage(std::string_view body, std::string_view secret, std::size_t limit) {
  std::string message(body);
  const json answer = json::parse(body.begin(), body.end(), nullptr, false);
  if (answer.is_object()) {
    const auto textOf = [&answer](const char* key) -> std::optional<std::string> {
      const auto found = answer.find(key);
      if (found != answer.end() && found->is_string()) return found->get<std::string>();
      return std::nullopt;
    };
    // An "error" object without a text "message" leaves the whole body as the message; the other
    // keys are not tried then.
    if (const auto error = answer.find("error"); error != answer.end() && error->is_object()) {
      if (const auto inner = error->find("message"); inner != error->end() && inner->is_string()) {
        message = inner->get<std::string>();
      }
    } else if (auto text = textOf("error")) {
      message = *text;
    } else if (auto detail = textOf("detail")) {
      message = *detail;
    } else if (auto said = textOf("message")) {
      message = *said;
    }
  }
  // Masked before the cut, because a secret cut in two would no longer match and its first part
  // would stay.
  if (!secret.empty()) {
    for (std::size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
      message.replace(at, secret.size(), "[api key]");
    }
  }
  return cutText(oneLine(message), limit);
}

std::string wavFile(std::span<const std::int16_t> samples, int sampleRate) {
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string wav;
  wav.reserve(44 + dataBytes);
  const auto put = [&wav](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  wav += "RIFF";
  // The size leaves out the 8 bytes up to its own end: 16000 samples are 32000 data bytes, so it
  // holds 32036 and the file has 32044.
  put(36 + dataBytes, 4);
  wav += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // one channel
  put(static_cast<std::uint32_t>(sampleRate), 4);
  put(static_cast<std::uint32_t>(sampleRate) * 2, 4);
  put(2, 2);
  put(16, 2);
  wav += "data";
  put(dataBytes, 4);
  for (const std::int16_t sample : samples) {
    // Made unsigned first so that the shift brings in zeros: -2 is 0xFFFE and is written as FE FF.
    const auto value = static_cast<std::uint16_t>(sample);
    wav += static_cast<char>(value & 0xFF);
    wav += static_cast<char>(value >> 8);
  }
  return wav;
}

}  // namespace bramble::app
