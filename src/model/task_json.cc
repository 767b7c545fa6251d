#include "model/task_json.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

namespace bramble {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// ---------------------------------------------------------------------------
// Instants

void appendDigits(std::string& out, unsigned value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// Reads the characters of a timestamp from left to right; every read reports
// whether the expected characters were there.
class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}

  bool digits(int count, int& value) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    return true;
  }

  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool isDigitNext() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The fraction after the decimal point, in nanoseconds: at least one digit,
// digits past the ninth are read and dropped.
bool readFraction(TextCursor& cursor, nanoseconds& fraction) {
  if (!cursor.isDigitNext()) return false;
  std::int64_t value = 0;
  int count = 0;
  while (cursor.isDigitNext()) {
    int digit = 0;
    cursor.digits(1, digit);
    if (count < 9) {
      value = value * 10 + digit;
      ++count;
    }
  }
  for (; count < 9; ++count) value *= 10;
  fraction = nanoseconds(value);
  return true;
}

// "Z", or "+HH:MM", "-HH:MM", "+HHMM", "-HHMM": the offset of local time from UTC.
bool readZone(TextCursor& cursor, seconds& offset) {
  if (cursor.literal('Z')) {
    offset = seconds(0);
    return true;
  }
  const char sign = cursor.peek();
  if (sign != '+' && sign != '-') return false;
  cursor.literal(sign);
  int hour = 0;
  int minute = 0;
  if (!cursor.digits(2, hour)) return false;
  cursor.literal(':');
  if (!cursor.digits(2, minute)) return false;
  if (hour > 23 || minute > 59) return false;
  offset = hours(hour) + minutes(minute);
  if (sign == '-') offset = -offset;
  return true;
}

// ---------------------------------------------------------------------------
// Errors

Error decodingError(std::string_view detail) {
  std::string description = "The task file is not a valid task record: ";
  description += detail;
  description += '.';
  return Error{std::string(kTaskRecordErrorDomain), static_cast<long>(TaskRecordErrorCode::decodingFailed),
               std::move(description)};
}

Error encodingError(CodingKeys key, std::string_view problem) {
  std::string description = "Cannot encode the task record: \"";
  description += keyText(key);
  description += "\" ";
  description += problem;
  description += '.';
  return Error{std::string(kTaskRecordErrorDomain), static_cast<long>(TaskRecordErrorCode::encodingFailed),
               std::move(description)};
}

// ---------------------------------------------------------------------------
// Writing

constexpr auto kStrictUtf8 = nlohmann::json::error_handler_t::strict;

bool dumpsAsUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump(-1, ' ', false, kStrictUtf8);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The first text field, in field order, that the writer refuses.
CodingKeys firstInvalidTextField(const CLITaskSnapshot& record) {
  const std::array<std::pair<CodingKeys, const std::string*>, 8> texts = {{
      {CodingKeys::audioPath, &record.audioPath},
      {CodingKeys::language, &record.language},
      {CodingKeys::outputFormat, &record.outputFormat},
      {CodingKeys::transcriptPath, record.transcriptPath ? &*record.transcriptPath : nullptr},
      {CodingKeys::summaryPath, record.summaryPath ? &*record.summaryPath : nullptr},
      {CodingKeys::errorCode, record.errorCode ? &*record.errorCode : nullptr},
      {CodingKeys::errorDetail, record.errorDetail ? &*record.errorDetail : nullptr},
      {CodingKeys::workerId, record.workerId ? &*record.workerId : nullptr},
  }};
  for (const auto& [key, text] : texts) {
    if (text != nullptr && !dumpsAsUtf8(*text)) return key;
  }
  return CodingKeys::audioPath;  // not reached: the whole dump failed on one of them
}

// nlohmann::json keeps an object's members in a std::map (ascending byte order
// of the keys), nlohmann::ordered_json in insertion order; fields are inserted
// in field order.
template <class Json>
Result<std::string> encodeWith(const CLITaskSnapshot& record) {
  Json object = Json::object();
  const auto put = [&object](CodingKeys key, auto value) { object[std::string(keyText(key))] = std::move(value); };

  std::optional<CodingKeys> badInstant;
  const auto putInstant = [&](CodingKeys key, Instant instant) {
    std::optional<std::string> text = formatInstant(instant);
    if (!text) {
      if (!badInstant) badInstant = key;
      return;
    }
    put(key, std::move(*text));
  };
  const auto putIfPresent = [&put](CodingKeys key, const std::optional<std::string>& text) {
    if (text) put(key, *text);
  };

  put(CodingKeys::id, record.id.toString());
  if (record.recordingId) put(CodingKeys::recordingId, record.recordingId->toString());
  put(CodingKeys::audioPath, record.audioPath);
  put(CodingKeys::language, record.language);
  put(CodingKeys::outputFormat, record.outputFormat);
  put(CodingKeys::summarize, record.summarize);
  put(CodingKeys::status, std::string(statusText(record.status)));
  putIfPresent(CodingKeys::transcriptPath, record.transcriptPath);
  putIfPresent(CodingKeys::summaryPath, record.summaryPath);
  putIfPresent(CodingKeys::errorCode, record.errorCode);
  putIfPresent(CodingKeys::errorDetail, record.errorDetail);
  putIfPresent(CodingKeys::workerId, record.workerId);
  putInstant(CodingKeys::createdAt, record.createdAt);
  putInstant(CodingKeys::updatedAt, record.updatedAt);
  if (record.startedAt) putInstant(CodingKeys::startedAt, *record.startedAt);
  if (record.finishedAt) putInstant(CodingKeys::finishedAt, *record.finishedAt);
  if (badInstant) return std::unexpected(encodingError(*badInstant, "is outside the years 0000 to 9999"));

  // ensure_ascii off: non-ASCII text is written as raw UTF-8. The strict error
  // handler throws on bytes that are not UTF-8 instead of writing them through
  // or replacing them, so a record never turns into a file the reader refuses.
  try {
    return object.dump(-1, ' ', false, kStrictUtf8);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(encodingError(firstInvalidTextField(record), "is not valid UTF-8 text"));
  }
}

// ---------------------------------------------------------------------------
// Reading

// What the text held under one of the 16 keys, before it is checked.
struct RawValue {
  enum class Kind { missing, null, boolean, string, other };
  Kind kind = Kind::missing;
  bool boolean = false;
  std::string text;
};

using RawValues = std::array<RawValue, kCodingKeyCount>;

// Collects the top-level members of one JSON object as nlohmann's parser
// reports them. The values of the 16 keys are kept when they are scalars;
// anything nested is only counted by depth, never built, so hostile nesting or
// size costs no recursion and no tree. The parser itself keeps one bit per open
// container. Checking the values is left to the end, so that a syntax error
// anywhere wins over a bad field and fields fail in field order.
class TaskRecordSaxHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(RawValue::Kind::null); }

  bool boolean(bool value) override {
    if (!scalar(RawValue::Kind::boolean)) return false;
    if (RawValue* slot = currentSlot()) slot->boolean = value;
    return true;
  }

  bool number_integer(number_integer_t) override { return scalar(RawValue::Kind::other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(RawValue::Kind::other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(RawValue::Kind::other); }
  bool binary(binary_t&) override { return scalar(RawValue::Kind::other); }

  bool string(string_t& value) override {
    if (!scalar(RawValue::Kind::string)) return false;
    if (RawValue* slot = currentSlot()) slot->text = std::move(value);
    return true;
  }

  bool start_object(std::size_t) override { return open(/*isObject=*/true); }
  bool start_array(std::size_t) override { return open(/*isObject=*/false); }

  bool end_object() override {
    --depth_;
    return true;
  }

  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& key) override {
    if (depth_ == 1) currentKey_ = codingKeyFromText(key);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) override {
    syntaxErrorAt_ = position;
    return false;
  }

  bool notAnObject() const { return notAnObject_; }
  std::optional<std::size_t> syntaxErrorAt() const { return syntaxErrorAt_; }
  const RawValues& values() const { return values_; }

 private:
  // The slot of the member whose value comes next, if it is one of the 16 keys.
  RawValue* currentSlot() {
    if (depth_ != 1 || !currentKey_) return nullptr;
    return &values_[static_cast<std::size_t>(*currentKey_)];
  }

  bool scalar(RawValue::Kind kind) {
    if (depth_ == 0) {
      notAnObject_ = true;
      return false;
    }
    // A repeated key starts afresh: the last member wins.
    if (RawValue* slot = currentSlot()) *slot = RawValue{kind, false, {}};
    return true;
  }

  bool open(bool isObject) {
    if (depth_ == 0 && !isObject) {
      notAnObject_ = true;
      return false;
    }
    if (RawValue* slot = currentSlot()) *slot = RawValue{RawValue::Kind::other, false, {}};
    ++depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::optional<CodingKeys> currentKey_;
  RawValues values_;
  bool notAnObject_ = false;
  std::optional<std::size_t> syntaxErrorAt_;
};

// Turns the collected values into fields, one field at a time in field order;
// the first failure is kept and ends the reading.
class FieldReader {
 public:
  explicit FieldReader(const RawValues& values) : values_(values) {}

  const std::string& failure() const { return failure_; }

  bool read(CodingKeys key, std::string& out) {
    const RawValue* value = required(key);
    if (value == nullptr) return false;
    if (value->kind != RawValue::Kind::string) return fail(key, "is not a string");
    out = value->text;
    return true;
  }

  bool read(CodingKeys key, Uuid& out) {
    std::string text;
    if (!read(key, text)) return false;
    std::optional<Uuid> uuid = Uuid::parse(text);
    if (!uuid) return fail(key, "is not a UUID");
    out = *uuid;
    return true;
  }

  bool read(CodingKeys key, bool& out) {
    const RawValue* value = required(key);
    if (value == nullptr) return false;
    if (value->kind != RawValue::Kind::boolean) return fail(key, "is not true or false");
    out = value->boolean;
    return true;
  }

  bool read(CodingKeys key, CLIAsyncTaskStatus& out) {
    std::string text;
    if (!read(key, text)) return false;
    std::optional<CLIAsyncTaskStatus> status = statusFromText(text);
    if (!status) return fail(key, "is not a known status");
    out = *status;
    return true;
  }

  bool read(CodingKeys key, Instant& out) {
    std::string text;
    if (!read(key, text)) return false;
    std::optional<Instant> instant = parseInstant(text);
    if (!instant) return fail(key, "is not a date and time");
    out = *instant;
    return true;
  }

  // A missing member and null both leave the field absent.
  template <class T>
  bool read(CodingKeys key, std::optional<T>& out) {
    const RawValue::Kind kind = values_[static_cast<std::size_t>(key)].kind;
    if (kind == RawValue::Kind::missing || kind == RawValue::Kind::null) {
      out.reset();
      return true;
    }
    T value{};
    if (!read(key, value)) return false;
    out = std::move(value);
    return true;
  }

 private:
  const RawValue* required(CodingKeys key) {
    const RawValue& value = values_[static_cast<std::size_t>(key)];
    if (value.kind == RawValue::Kind::missing) {
      failure_ = "missing \"" + std::string(keyText(key)) + "\"";
      return nullptr;
    }
    if (value.kind == RawValue::Kind::null) {
      fail(key, "is null");
      return nullptr;
    }
    return &value;
  }

  bool fail(CodingKeys key, std::string_view problem) {
    failure_ = "\"" + std::string(keyText(key)) + "\" " + std::string(problem);
    return false;
  }

  const RawValues& values_;
  std::string failure_;
};

}  // namespace

std::optional<std::string> formatInstant(Instant instant) {
  // floor, not a cast: a cast rounds toward zero, which before 1970 would move
  // the written second forward.
  const auto second = std::chrono::floor<seconds>(instant);
  const auto day = std::chrono::floor<days>(second);
  const std::chrono::year_month_day date{day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return std::nullopt;
  const std::chrono::hh_mm_ss time{second - day};

  std::string text;
  text.reserve(20);
  appendDigits(text, static_cast<unsigned>(year), 4);
  text += '-';
  appendDigits(text, static_cast<unsigned>(date.month()), 2);
  text += '-';
  appendDigits(text, static_cast<unsigned>(date.day()), 2);
  text += 'T';
  appendDigits(text, static_cast<unsigned>(time.hours().count()), 2);
  text += ':';
  appendDigits(text, static_cast<unsigned>(time.minutes().count()), 2);
  text += ':';
  appendDigits(text, static_cast<unsigned>(time.seconds().count()), 2);
  text += 'Z';
  return text;
}

std::optional<Instant> parseInstant(std::string_view text) {
  TextCursor cursor(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!(cursor.digits(4, year) && cursor.literal('-') && cursor.digits(2, month) && cursor.literal('-') &&
        cursor.digits(2, day) && cursor.literal('T') && cursor.digits(2, hour) && cursor.literal(':') &&
        cursor.digits(2, minute) && cursor.literal(':') && cursor.digits(2, second))) {
    return std::nullopt;
  }
  nanoseconds fraction(0);
  if (cursor.literal('.') && !readFraction(cursor, fraction)) return std::nullopt;
  seconds offset(0);
  if (!readZone(cursor, offset) || !cursor.atEnd()) return std::nullopt;

  // ok() knows the length of each month, leap years included.
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  const sys_seconds utc = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset;
  // Instant holds microseconds in 64 bits, which spans every date that four
  // year digits and an offset can name; finer digits of a fraction are cut.
  return Instant(utc) + std::chrono::floor<Instant::duration>(fraction);
}

Result<std::string> TaskRecordEncoder::encode(const CLITaskSnapshot& record) const {
  if (order_ == KeyOrder::sorted) return encodeWith<nlohmann::json>(record);
  return encodeWith<nlohmann::ordered_json>(record);
}

TaskRecordEncoder makeTaskFileEncoder() { return TaskRecordEncoder(TaskRecordEncoder::KeyOrder::sorted); }

TaskRecordEncoder makeStatusLineEncoder() { return TaskRecordEncoder(TaskRecordEncoder::KeyOrder::fieldOrder); }

Result<CLITaskSnapshot> decodeTaskRecord(std::string_view bytes) {
  // The parser would skip a UTF-8 byte-order mark; task files are written
  // without one, so one in front means the file is not ours.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(decodingError("starts with a byte-order mark"));

  TaskRecordSaxHandler handler;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &handler, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    // The parser reports its errors through parse_error; this is only a guard.
    parsed = false;
  }
  if (!parsed) {
    if (handler.notAnObject()) return std::unexpected(decodingError("not a JSON object"));
    std::string detail = "not JSON";
    if (std::optional<std::size_t> at = handler.syntaxErrorAt()) {
      detail += " (syntax error at byte " + std::to_string(*at) + ")";
    }
    return std::unexpected(decodingError(detail));
  }

  CLITaskSnapshot record;
  FieldReader reader(handler.values());
  if (!reader.read(CodingKeys::id, record.id) || !reader.read(CodingKeys::recordingId, record.recordingId) ||
      !reader.read(CodingKeys::audioPath, record.audioPath) || !reader.read(CodingKeys::language, record.language) ||
      !reader.read(CodingKeys::outputFormat, record.outputFormat) ||
      !reader.read(CodingKeys::summarize, record.summarize) || !reader.read(CodingKeys::status, record.status) ||
      !reader.read(CodingKeys::transcriptPath, record.transcriptPath) ||
      !reader.read(CodingKeys::summaryPath, record.summaryPath) ||
      !reader.read(CodingKeys::errorCode, record.errorCode) ||
      !reader.read(CodingKeys::errorDetail, record.errorDetail) ||
      !reader.read(CodingKeys::workerId, record.workerId) || !reader.read(CodingKeys::createdAt, record.createdAt) ||
      !reader.read(CodingKeys::updatedAt, record.updatedAt) || !reader.read(CodingKeys::startedAt, record.startedAt) ||
      !reader.read(CodingKeys::finishedAt, record.finishedAt)) {
    return std::unexpected(decodingError(reader.failure()));
  }
  return record;
}

}  // namespace bramble
