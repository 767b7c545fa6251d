/*
 * Checks the JSON form of a task record in both directions. Reading cases are built from a small
 * list of raw members that helpers change, drop or repeat; each gives either a whole record or one
 * exact error text. Writing is checked for the two encoders, which differ in member order, and
 * round trips join the two sides. The last part feeds the decoder foreign, very deep and very
 * large input. queuedRecord() and baseMembers() describe the same record and must change together.
 */
#include "model/task_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bramble {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

constexpr std::string_view kIdText = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// Upper case, as the writers give it. The reading case with all fields spells it in lower case, to
// show that both parse to the same value.
constexpr std::string_view kRecordingIdText = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";

// 2024-03-05T14:07:09Z
const Instant kCreated = sys_days{2024y / std::chrono::March / 5} + 14h + 7min + 9s;

// ASSERT_TRUE cannot be used in a function that returns a value, so a bad text is recorded as a
// failure and a default Uuid is returned.
Uuid uuid(std::string_view text) {
  std::optional<Uuid> parsed = Uuid::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Uuid{};
}

// A record as the tool creates it.
CLITaskSnapshot queuedRecord() {
  CLITaskSnapshot record;
  record.id = uuid(kIdText);
  record.audioPath = "/tmp/a b/voice memo.m4a";
  record.language = "en";
  record.outputFormat = "txt";
  record.summarize = false;
  record.status = CLIAsyncTaskStatus::queued;
  record.createdAt = kCreated;
  record.updatedAt = kCreated;
  return record;
}

// A record with all 16 fields, as the application may leave it.
CLITaskSnapshot fullRecord() {
  CLITaskSnapshot record = queuedRecord();
  record.recordingId = uuid(kRecordingIdText);
  record.audioPath = "/Users/zoë/Записи/会議.m4a";
  record.language = "de";
  record.outputFormat = "docx";
  record.summarize = true;
  record.status = CLIAsyncTaskStatus::failed;
  record.transcriptPath = "/c/CLITranscriptions/t.docx";
  // Empty but present. It must be written as "" and read back as such, not treated as an absent
  // field.
  record.summaryPath = "";
  record.errorCode = "E42";
  // Holds a quote, a backslash, a newline and a tab, which need escapes, and a solidus, which the
  // writers leave as it is.
  record.errorDetail = "said \"no\"\\\n\t/";
  record.workerId = "worker-1";
  // These three differ from each other and from createdAt, so a mix-up of two instants shows. All
  // are whole seconds, since the written form keeps nothing finer.
  record.updatedAt = kCreated + 90s;
  record.startedAt = kCreated + 30s;
  record.finishedAt = kCreated + 1h;
  return record;
}

// The members of queuedRecord() as raw JSON values, in field order. Cases
// change, drop or add members to it.
using Members = std::vector<std::pair<std::string, std::string>>;

// String values carry their own quotes. That lets a case put a number, null, nested or malformed
// text in the same place.
Members baseMembers() {
  return {
      {"id", "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""},
      {"audioPath", "\"/tmp/a b/voice memo.m4a\""},
      {"language", "\"en\""},
      {"outputFormat", "\"txt\""},
      {"summarize", "false"},
      {"status", "\"queued\""},
      {"createdAt", "\"2024-03-05T14:07:09Z\""},
      {"updatedAt", "\"2024-03-05T14:07:09Z\""},
  };
}

// Joins the members as they are, without escaping or checking, so that invalid JSON can be made on
// purpose.
std::string objectText(const Members& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    // A length of 1 means only the opening brace is there, so no comma goes before the first
    // member.
    if (text.size() > 1) text += ',';
    text += '"' + key + "\":" + value;
  }
  return text + "}";
}

// `members` with `key` set to `value` (added at the end when new).
Members with(const std::string& key, const std::string& value, Members members) {
  // Works on the copy passed by value, so the caller's list is untouched, and changes only the
  // first member with that key.
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (it == members.end()) {
    members.emplace_back(key, value);
  } else {
    // The member keeps its position, which matters to cases about order.
    it->second = value;
  }
  return members;
}

// The base object with `key` set to `value`.
std::string with(const std::string& key, const std::string& value) {
  return objectText(with(key, value, baseMembers()));
}

Members without(const std::string& key) {
  Members members = baseMembers();
  // A key that is not in the list removes nothing, and the case would then test the complete
  // record.
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  return members;
}

// The base members followed by `extra`, repeated keys included.
Members plus(const Members& extra) {
  Members members = baseMembers();
  // Appends without looking for the key, which is how a case gets the same key twice; with() would
  // replace the first one.
  members.insert(members.end(), extra.begin(), extra.end());
  return members;
}

// A template, so that cases can pass short lambdas with an auto& parameter. The change is made to
// a fresh record.
template <class Change>
CLITaskSnapshot queuedWith(Change change) {
  CLITaskSnapshot record = queuedRecord();
  change(record);
  return record;
}

// Adds the fixed opening and the closing full stop, so cases give only the part between them.
std::string decodingFailure(std::string_view detail) {
  return "The task file is not a valid task record: " + std::string(detail) + ".";
}

// ---------------------------------------------------------------------------
// Reading

struct ReadCase {
  std::string name;
  std::string json;
  // The record read, or else the exact error description.
  std::optional<CLITaskSnapshot> expected;
  // Stays empty when a record is expected, and is not looked at then.
  std::string error;
};

// Lets GoogleTest print a failing case by its name instead of its bytes.
std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.name; }

ReadCase reads(std::string name, std::string json, CLITaskSnapshot expected) {
  return {std::move(name), std::move(json), std::move(expected), {}};
}

// The detail is matched as part of the exact text, not as a fragment.
ReadCase fails(std::string name, std::string json, std::string_view detail) {
  return {std::move(name), std::move(json), std::nullopt, decodingFailure(detail)};
}

// A syntax error is reported at the byte where the parser gave up, counted
// from 1: the last byte of `upTo`, or one past the end when `upTo` is empty.
ReadCase failsSyntax(std::string name, std::string json, std::string_view upTo) {
  // `upTo` has to occur in the text, and its first occurrence counts, so it must be long enough to
  // be unique. For {"id":} and ":}" the find gives 5, plus 2 is 7: the closing brace, where a
  // value was due. For empty text the result is 0 + 1 = 1.
  const std::size_t at = upTo.empty() ? json.size() + 1 : json.find(upTo) + upTo.size();
  std::string detail = "not JSON (syntax error at byte " + std::to_string(at) + ")";
  return fails(std::move(name), std::move(json), detail);
}

// Offsets are subtracted to reach UTC: 08:37:09-0530 is 14:07:09, and 23:59:59.5-00:01 on the last
// day of 2023 is 00:00:59.5 in 2024. Digits past the microsecond are cut, not rounded, so
// .1234567899 gives 123456 microseconds. With a repeated key only the last value is checked: the
// array under "language" does no harm because "fr" follows it.
std::vector<ReadCase> readCases() {
  const std::string bad = "\"updatedAt\" is not a date and time";
  // The failing rows also fix which error wins. A syntax error anywhere beats a bad field, so the
  // unfinished {"summarize":"x", is reported as not JSON. Among bad fields the order of the record
  // decides, not that of the text: without "id", a bogus status goes unmentioned. For bad UTF-8
  // the position is the byte that breaks the sequence, so C3 28 is reported at the 28.
  return {
      reads("minimal", objectText(baseMembers()), queuedRecord()),
      reads("all_fields_any_order_with_white_space",
            " {\n \"workerId\" : \"worker-1\", \"finishedAt\":\"2024-03-05T15:07:09Z\",\t"
            "\"startedAt\":\"2024-03-05T14:07:39Z\",\"updatedAt\":\"2024-03-05T14:08:39Z\","
            "\"createdAt\":\"2024-03-05T14:07:09Z\",\"errorDetail\":\"said \\\"no\\\"\\\\\\n\\t\\/\","
            "\"errorCode\":\"E42\",\"summaryPath\":\"\",\"transcriptPath\":\"/c/CLITranscriptions/t.docx\","
            "\"status\":\"failed\",\"summarize\":true,\"outputFormat\":\"docx\",\"language\":\"de\","
            "\"audioPath\":\"/Users/zo\\u00EB/\u0417\u0430\u043f\u0438\u0441\u0438/\\u4f1a\u8b70.m4a\","
            "\"recordingId\":\"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9\",\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""
            "} \r\n",
            fullRecord()),
      reads("lower_case_id", with("id", "\"6f9619ff-8b86-d011-b42d-00c04fc964ff\""), queuedRecord()),
      reads("escaped_solidus", with("audioPath", "\"\\/tmp\\/a b\\/voice memo.m4a\""), queuedRecord()),
      reads("unknown_member", with("priority", "7"), queuedRecord()),
      reads("unknown_member_nested", with("extra", "{\"id\":[1,{\"status\":null}],\"x\":[[[]]]}"), queuedRecord()),
      reads("key_in_other_case_is_unknown", with("Status", "[\"bogus\"]"), queuedRecord()),
      reads("null_optionals_are_absent",
            objectText(plus({{"recordingId", "null"}, {"transcriptPath", "null"}, {"startedAt", "null"}})),
            queuedRecord()),
      reads("summarizing", with("status", "\"summarizing\""),
            queuedWith([](auto& r) { r.status = CLIAsyncTaskStatus::summarizing; })),
      reads("duplicate_key_last_wins", objectText(plus({{"language", "[1]"}, {"language", "\"fr\""}})),
            queuedWith([](auto& r) { r.language = "fr"; })),

      // Instants: other forms than the writer's are read and converted to UTC.
      reads("instant_fraction", with("updatedAt", "\"2024-03-05T14:07:09.75Z\""),
            queuedWith([](auto& r) { r.updatedAt = kCreated + 750ms; })),
      reads("instant_fraction_past_microseconds", with("updatedAt", "\"2024-03-05T14:07:09.1234567899Z\""),
            queuedWith([](auto& r) { r.updatedAt = kCreated + 123456us; })),
      reads("instant_year_1", with("updatedAt", "\"0001-01-01T00:00:00Z\""),
            queuedWith([](auto& r) { r.updatedAt = sys_days{1y / 1 / 1}; })),
      reads("instant_year_9999", with("updatedAt", "\"9999-12-31T23:59:59Z\""),
            queuedWith([](auto& r) { r.updatedAt = sys_days{9999y / 12 / 31} + 23h + 59min + 59s; })),
      reads("instant_offset_colon", with("updatedAt", "\"2024-03-05T16:07:09+02:00\""), queuedRecord()),
      reads("instant_offset_negative_no_colon", with("updatedAt", "\"2024-03-05T08:37:09-0530\""), queuedRecord()),
      reads("instant_offset_crosses_day", with("updatedAt", "\"2024-03-06T00:07:09+10:00\""), queuedRecord()),
      reads("instant_offset_crosses_year", with("updatedAt", "\"2023-12-31T23:59:59.5-00:01\""),
            queuedWith([](auto& r) { r.updatedAt = sys_days{2024y / 1 / 1} + 59s + 500ms; })),
      reads("instant_leap_day", with("updatedAt", "\"2024-02-29T00:00:00Z\""),
            queuedWith([](auto& r) { r.updatedAt = sys_days{2024y / 2 / 29}; })),
      reads("instant_before_1970", with("updatedAt", "\"1969-12-31T23:59:59.25Z\""),
            queuedWith([](auto& r) { r.updatedAt = Instant{} - 750ms; })),

      // Required members.
      fails("missing_summarize", objectText(without("summarize")), "missing \"summarize\""),
      fails("missing_id", objectText(without("id")), "missing \"id\""),
      fails("null_required", with("audioPath", "null"), "\"audioPath\" is null"),
      fails("summarize_string", with("summarize", "\"true\""), "\"summarize\" is not true or false"),
      fails("summarize_number", with("summarize", "1"), "\"summarize\" is not true or false"),
      fails("text_as_number", with("language", "5"), "\"language\" is not a string"),
      fails("text_as_bool", with("outputFormat", "true"), "\"outputFormat\" is not a string"),
      fails("nested_under_known_key", with("audioPath", "[\"/tmp/a\"]"), "\"audioPath\" is not a string"),
      fails("object_under_known_key", with("id", "{}"), "\"id\" is not a string"),
      fails("optional_with_wrong_type", with("workerId", "3"), "\"workerId\" is not a string"),
      // The first failing field in field order decides, wherever its member stands.
      fails("field_order_decides", objectText(with("status", "\"bogus\"", without("id"))), "missing \"id\""),
      fails("field_order_decides_over_nesting",
            objectText({{"summarize", "\"no\""}, {"audioPath", "[[1]]"}, {"status", "\"x\""}}), "missing \"id\""),
      fails("field_order_status_before_instant",
            objectText(with("status", "\"Done\"", with("createdAt", "\"never\"", baseMembers()))),
            "\"status\" is not a known status"),

      // Status texts match exactly.
      fails("status_capitalised", with("status", "\"Queued\""), "\"status\" is not a known status"),
      fails("status_upper_case", with("status", "\"QUEUED\""), "\"status\" is not a known status"),
      fails("status_with_space", with("status", "\"queued \""), "\"status\" is not a known status"),
      fails("status_empty", with("status", "\"\""), "\"status\" is not a known status"),
      fails("status_unknown", with("status", "\"done\""), "\"status\" is not a known status"),

      // UUIDs: the canonical 36 characters only.
      fails("id_braces", with("id", "\"{6F9619FF-8B86-D011-B42D-00C04FC964FF}\""), "\"id\" is not a UUID"),
      fails("id_no_hyphens", with("id", "\"6F9619FF8B86D011B42D00C04FC964FF\""), "\"id\" is not a UUID"),
      fails("id_one_short", with("id", "\"6F9619FF-8B86-D011-B42D-00C04FC964F\""), "\"id\" is not a UUID"),
      fails("id_non_hex", with("id", "\"6F9619FF-8B86-D011-B42D-00C04FC964FG\""), "\"id\" is not a UUID"),
      fails("id_hyphen_moved", with("id", "\"6F9619F-F8B86-D011-B42D-00C04FC964FF\""), "\"id\" is not a UUID"),
      fails("id_urn", with("id", "\"urn:uuid:6F9619FF-8B86-D011-B42D-00C04FC964FF\""), "\"id\" is not a UUID"),
      fails("recording_id_bad", with("recordingId", "\"not-a-uuid\""), "\"recordingId\" is not a UUID"),

      // Instants that are not dates and times.
      fails("instant_not_leap_year", with("updatedAt", "\"2023-02-29T00:00:00Z\""), bad),
      fails("instant_april_31", with("updatedAt", "\"2024-04-31T00:00:00Z\""), bad),
      fails("instant_month_13", with("updatedAt", "\"2024-13-01T00:00:00Z\""), bad),
      fails("instant_day_0", with("updatedAt", "\"2024-03-00T00:00:00Z\""), bad),
      fails("instant_hour_24", with("updatedAt", "\"2024-03-05T24:00:00Z\""), bad),
      fails("instant_minute_60", with("updatedAt", "\"2024-03-05T14:60:00Z\""), bad),
      fails("instant_second_60", with("updatedAt", "\"2024-03-05T14:07:60Z\""), bad),
      fails("instant_no_zone", with("updatedAt", "\"2024-03-05T14:07:09\""), bad),
      fails("instant_space_separator", with("updatedAt", "\"2024-03-05 14:07:09Z\""), bad),
      fails("instant_date_only", with("updatedAt", "\"2024-03-05\""), bad),
      fails("instant_empty_fraction", with("updatedAt", "\"2024-03-05T14:07:09.Z\""), bad),
      fails("instant_short_offset", with("updatedAt", "\"2024-03-05T14:07:09+2:00\""), bad),
      fails("instant_offset_hour_24", with("updatedAt", "\"2024-03-05T14:07:09+24:00\""), bad),
      fails("instant_trailing_text", with("updatedAt", "\"2024-03-05T14:07:09Zx\""), bad),
      fails("instant_number", with("updatedAt", "1709647629"), "\"updatedAt\" is not a string"),
      fails("bad_optional_instant", with("startedAt", "\"yesterday\""), "\"startedAt\" is not a date and time"),

      // Not a JSON object.
      failsSyntax("empty", "", ""),
      failsSyntax("white_space_only", " \n", ""),
      fails("array", "[]", "not a JSON object"),
      fails("array_of_record", "[" + objectText(baseMembers()) + "]", "not a JSON object"),
      fails("top_level_string", "\"queued\"", "not a JSON object"),
      fails("top_level_null", "null", "not a JSON object"),
      failsSyntax("trailing_garbage", objectText(baseMembers()) + " x", "} x"),
      failsSyntax("second_object", objectText(baseMembers()) + "{}", "}{"),
      failsSyntax("truncated", objectText(baseMembers()).substr(0, 100), ""),
      failsSyntax("missing_value", "{\"id\":}", ":}"),
      failsSyntax("syntax_error_wins_over_bad_field", "{\"summarize\":\"x\",", ""),
      failsSyntax("invalid_utf8_in_value", with("audioPath", "\"/tmp/\xC3\x28.m4a\""), "\xC3\x28"),
      failsSyntax("invalid_utf8_under_unknown_key", with("note", "\"\xFF\""), "\xFF"),
      failsSyntax("overlong_utf8", with("language", "\"\xC0\xAF\""), "\xC0"),
      failsSyntax("lone_surrogate_escape", with("language", "\"\\ud800\""), "\\ud800\""),
      fails("byte_order_mark", "\xEF\xBB\xBF" + objectText(baseMembers()), "starts with a byte-order mark"),
  };
}

class TaskRecordReadTest : public ::testing::TestWithParam<ReadCase> {};

// A failure must leave no partial record: the result holds either every field or one error.
TEST_P(TaskRecordReadTest, ReadsOrFailsAsAWhole) {
  const ReadCase& c = GetParam();
  Result<CLITaskSnapshot> result = decodeTaskRecord(c.json);
  if (c.expected) {
    ASSERT_TRUE(result.has_value()) << result.error().description << "\n" << c.json;
    // Compares the whole record, so a field that is set without being in the text is caught as
    // well.
    EXPECT_EQ(*result, *c.expected);
  } else {
    ASSERT_FALSE(result.has_value()) << c.json;
    EXPECT_EQ(result.error().domain, kTaskRecordErrorDomain);
    EXPECT_EQ(result.error().code, static_cast<long>(TaskRecordErrorCode::decodingFailed));
    // The exact text is compared because it names the field or the byte, which the code and domain
    // do not.
    EXPECT_EQ(result.error().description, c.error) << c.json;
  }
}

// The case names become test names, so they must be unique and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TaskRecordReadTest, ::testing::ValuesIn(readCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Writing

constexpr std::string_view kQueuedFile =
    R"({"audioPath":"/tmp/a b/voice memo.m4a","createdAt":"2024-03-05T14:07:09Z",)"
    R"("id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","language":"en","outputFormat":"txt","status":"queued",)"
    R"("summarize":false,"updatedAt":"2024-03-05T14:07:09Z"})";

// The eight unset optional fields are left out altogether, not written as null.
TEST(TaskRecordWriteTest, QueuedRecordGivesTheEightMembersSorted) {
  Result<std::string> text = makeTaskFileEncoder().encode(queuedRecord());
  ASSERT_TRUE(text.has_value()) << text.error().description;
  EXPECT_EQ(*text, kQueuedFile);
}

TEST(TaskRecordWriteTest, FullRecordGivesSixteenMembersSortedWithRawUtf8) {
  Result<std::string> text = makeTaskFileEncoder().encode(fullRecord());
  ASSERT_TRUE(text.has_value()) << text.error().description;
  EXPECT_EQ(*text,
            "{\"audioPath\":\"/Users/zoë/Записи/会議.m4a\",\"createdAt\":\"2024-03-05T14:07:09Z\","
            "\"errorCode\":\"E42\",\"errorDetail\":\"said \\\"no\\\"\\\\\\n\\t/\","
            "\"finishedAt\":\"2024-03-05T15:07:09Z\",\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\","
            "\"language\":\"de\",\"outputFormat\":\"docx\",\"recordingId\":\"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9\","
            "\"startedAt\":\"2024-03-05T14:07:39Z\",\"status\":\"failed\",\"summarize\":true,\"summaryPath\":\"\","
            "\"transcriptPath\":\"/c/CLITranscriptions/t.docx\",\"updatedAt\":\"2024-03-05T14:08:39Z\","
            "\"workerId\":\"worker-1\"}");
}

// The same record as in the test before, in field order: "id" comes first and the optional
// "recordingId" second. This is also the order in which the reader checks the fields.
TEST(TaskRecordWriteTest, StatusLineKeepsFieldOrder) {
  Result<std::string> text = makeStatusLineEncoder().encode(fullRecord());
  ASSERT_TRUE(text.has_value()) << text.error().description;
  EXPECT_EQ(*text,
            "{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"recordingId\":\"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9\","
            "\"audioPath\":\"/Users/zoë/Записи/会議.m4a\",\"language\":\"de\",\"outputFormat\":\"docx\","
            "\"summarize\":true,\"status\":\"failed\",\"transcriptPath\":\"/c/CLITranscriptions/t.docx\","
            "\"summaryPath\":\"\",\"errorCode\":\"E42\",\"errorDetail\":\"said \\\"no\\\"\\\\\\n\\t/\","
            "\"workerId\":\"worker-1\",\"createdAt\":\"2024-03-05T14:07:09Z\",\"updatedAt\":\"2024-03-05T14:08:39Z\","
            "\"startedAt\":\"2024-03-05T14:07:39Z\",\"finishedAt\":\"2024-03-05T15:07:09Z\"}");
}

// The case of the letters is lost on reading, since the id is held as a value. The file written
// back is therefore identical to the one for the upper-case id.
TEST(TaskRecordWriteTest, LowerCaseIdIsWrittenBackUpperCase) {
  Result<CLITaskSnapshot> record = decodeTaskRecord(with("id", "\"6f9619ff-8b86-d011-b42d-00c04fc964ff\""));
  ASSERT_TRUE(record.has_value()) << record.error().description;
  Result<std::string> text = makeTaskFileEncoder().encode(*record);
  ASSERT_TRUE(text.has_value()) << text.error().description;
  EXPECT_EQ(*text, kQueuedFile);
}

TEST(TaskRecordWriteTest, TextThatIsNotUtf8IsAnEncodingError) {
  struct Case {
    // A plain function pointer is enough, since none of the lambdas captures anything.
    void (*change)(CLITaskSnapshot&);
    std::string description;
  };
  const std::vector<Case> cases = {
      {[](CLITaskSnapshot& r) { r.audioPath = "/tmp/\xC3\x28.m4a"; },
       "Cannot encode the task record: \"audioPath\" is not valid UTF-8 text."},
      {[](CLITaskSnapshot& r) { r.workerId = "w\xFF"; },
       "Cannot encode the task record: \"workerId\" is not valid UTF-8 text."},
      // Field order decides which field is named.
      {[](CLITaskSnapshot& r) {
         // Set first, and ahead of "language" in sorted order, yet "language" must be named. The
         // task file encoder therefore has to check in field order too, although it writes sorted.
         r.errorDetail = "\xED\xA0\x80";  // an encoded surrogate
         r.language = "\x80";
       },
       "Cannot encode the task record: \"language\" is not valid UTF-8 text."},
      // Four year digits cannot hold every instant.
      {[](CLITaskSnapshot& r) { r.finishedAt = sys_days{10000y / 1 / 1}; },
       "Cannot encode the task record: \"finishedAt\" is outside the years 0000 to 9999."},
      {[](CLITaskSnapshot& r) { r.createdAt = sys_days{-1y / 12 / 31}; },
       "Cannot encode the task record: \"createdAt\" is outside the years 0000 to 9999."},
  };
  // Both encoders must give the same errors, so how the members are arranged cannot change which
  // problem is reported.
  for (const TaskRecordEncoder& encoder : {makeTaskFileEncoder(), makeStatusLineEncoder()}) {
    for (const Case& c : cases) {
      // A fresh record for each case, so that no earlier bad value is left to be reported instead.
      CLITaskSnapshot record = queuedRecord();
      c.change(record);
      Result<std::string> text = encoder.encode(record);
      ASSERT_FALSE(text.has_value()) << *text;
      EXPECT_EQ(text.error(), (Error{std::string(kTaskRecordErrorDomain),
                                     static_cast<long>(TaskRecordErrorCode::encodingFailed), c.description}));
    }
  }
}

// Rounding is towards the past. One microsecond before 1970 gives 23:59:59 of the day before,
// where cutting towards zero would give 00:00:00. Both ends of the four-digit years are covered:
// the last microsecond of 9999 still fits.
TEST(TaskRecordWriteTest, InstantsAreCutToTheSecondBelow) {
  const std::vector<std::pair<Instant, std::string>> cases = {
      {Instant{}, "1970-01-01T00:00:00Z"},
      {Instant{} + 999999us, "1970-01-01T00:00:00Z"},
      // Before 1970 the second below is the earlier one, not the one nearer zero.
      {Instant{} - 1us, "1969-12-31T23:59:59Z"},
      {Instant{} - 1s - 1us, "1969-12-31T23:59:58Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59Z"},
      {sys_days{0y / 1 / 1}, "0000-01-01T00:00:00Z"},
      {sys_days{10000y / 1 / 1} - 1us, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [instant, expected] : cases) {
    EXPECT_EQ(formatInstant(instant), expected);
  }

  // Reading back a written fraction gives the second below.
  CLITaskSnapshot record = queuedRecord();
  // With the fraction cut, 14:07:09.999 becomes 14:07:09, and one microsecond before 14:07:09
  // becomes 14:07:08, a full second below kCreated.
  record.createdAt = kCreated + 999ms;
  record.updatedAt = kCreated - 1us;
  Result<std::string> text = makeTaskFileEncoder().encode(record);
  ASSERT_TRUE(text.has_value()) << text.error().description;
  Result<CLITaskSnapshot> back = decodeTaskRecord(*text);
  ASSERT_TRUE(back.has_value()) << back.error().description;
  EXPECT_EQ(back->createdAt, kCreated);
  EXPECT_EQ(back->updatedAt, kCreated - 1s);
}

// Equality holds only because the instants in fullRecord() are whole seconds; a fraction would be
// lost in writing. The reader takes members in any order, so both arrangements come back the same.
TEST(TaskRecordRoundTripTest, BothWritersReadBackEveryFieldAndStatus) {
  for (const TaskRecordEncoder& encoder : {makeTaskFileEncoder(), makeStatusLineEncoder()}) {
    // Goes through the list of all statuses, so a status added there is tested without a change
    // here.
    for (CLIAsyncTaskStatus status : kAllTaskStatuses) {
      CLITaskSnapshot record = fullRecord();
      record.status = status;
      Result<std::string> text = encoder.encode(record);
      ASSERT_TRUE(text.has_value()) << text.error().description;
      Result<CLITaskSnapshot> back = decodeTaskRecord(*text);
      ASSERT_TRUE(back.has_value()) << back.error().description << "\n" << *text;
      EXPECT_EQ(*back, record) << *text;
    }
  }
}

// ---------------------------------------------------------------------------
// Hostile and foreign input

std::string readFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are; many of these files are about single bytes.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A public corpus of valid, invalid and borderline JSON texts. None of them is
// a task record; the valid ones must get as far as the field checks.
TEST(TaskRecordHostileInputTest, JsonTestSuiteNeverGivesARecord) {
  const std::filesystem::path dir = std::filesystem::path(BRAMBLE_TEST_DATA_DIR) / "json-test-suite" / "test_parsing";
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) paths.push_back(entry.path());
  // An empty directory would let the loop below pass without testing anything.
  ASSERT_FALSE(paths.empty()) << dir;
  for (const auto& path : paths) {
    const std::string name = path.filename().string();
    Result<CLITaskSnapshot> result = decodeTaskRecord(readFile(path));
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().code, static_cast<long>(TaskRecordErrorCode::decodingFailed)) << name;
    // In this suite "y_" marks texts a parser must accept. They may fail as "not a JSON object" or
    // for a missing field, but not as "not JSON"; the first of these does not contain that phrase.
    if (name.starts_with("y_")) {
      EXPECT_EQ(result.error().description.find("not JSON"), std::string::npos)
          << name << ": " << result.error().description;
    }
    // "n_" marks invalid texts. A complaint about a missing member would mean that one had passed
    // as an object. Files with any other prefix only have to fail with the right code.
    if (name.starts_with("n_")) {
      EXPECT_EQ(result.error().description.find("missing"), std::string::npos)
          << name << ": " << result.error().description;
    }
  }
}

TEST(TaskRecordHostileInputTest, DeepNestingNeitherRecursesNorBuilds) {
  // Deep enough that a parser using one stack frame for each level would be expected to run out of
  // stack.
  constexpr std::size_t kDepth = 1'000'000;
  const std::string open(kDepth, '[');
  const std::string close(kDepth, ']');

  Result<CLITaskSnapshot> topLevel = decodeTaskRecord(open);
  ASSERT_FALSE(topLevel.has_value());
  // The brackets are never closed, yet this is not reported as a syntax error: the first byte
  // already shows that the text is no object.
  EXPECT_EQ(topLevel.error().description, decodingFailure("not a JSON object"));

  // Unclosed under an unknown key: the parser has to walk all of it.
  std::string unclosed = "{\"extra\":" + open;
  Result<CLITaskSnapshot> truncated = decodeTaskRecord(unclosed);
  ASSERT_FALSE(truncated.has_value());
  // The opening {"extra": is 9 bytes, so the text has 1,000,009 and the error stands one past the
  // end, at byte 1,000,010.
  EXPECT_EQ(truncated.error().description,
            decodingFailure("not JSON (syntax error at byte " + std::to_string(unclosed.size() + 1) + ")"));

  // Closed again, the member is skipped and the record reads.
  Result<CLITaskSnapshot> closed = decodeTaskRecord(with("extra", open + close));
  ASSERT_TRUE(closed.has_value()) << closed.error().description;
  EXPECT_EQ(*closed, queuedRecord());

  // Nesting under a known key is a wrong type, also when it is deep.
  Result<CLITaskSnapshot> known = decodeTaskRecord(with("workerId", open + close));
  ASSERT_FALSE(known.has_value());
  // The value is well-formed here, so it is the type check that fails, and it gives the same
  // message as for a plain number.
  EXPECT_EQ(known.error().description, decodingFailure("\"workerId\" is not a string"));
}

TEST(TaskRecordHostileInputTest, TwentyMegabytes) {
  constexpr std::size_t kSize = 20 * 1024 * 1024;
  // A fixed seed, and a generator whose output the standard defines, give the same bytes on each
  // run, so a failure can be repeated.
  std::mt19937 random(20240305);
  std::string garbage(kSize, '\0');
  for (char& c : garbage) c = static_cast<char>(random() & 0xFF);
  Result<CLITaskSnapshot> result = decodeTaskRecord(garbage);
  ASSERT_FALSE(result.has_value());
  // Only the code is checked, since the description depends on where the random bytes first go
  // wrong.
  EXPECT_EQ(result.error().code, static_cast<long>(TaskRecordErrorCode::decodingFailed));

  // Well-formed bulk under an unknown key is skipped.
  Result<CLITaskSnapshot> bulky = decodeTaskRecord(with("extra", "\"" + std::string(kSize, 'x') + "\""));
  // The size alone is no reason to refuse a text, and the bulky member leaves no trace in the
  // record.
  ASSERT_TRUE(bulky.has_value()) << bulky.error().description;
  EXPECT_EQ(*bulky, queuedRecord());
}

}  // namespace
}  // namespace bramble
