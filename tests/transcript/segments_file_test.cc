// The segments file: what the worker keeps of a transcript, and what the
// tool accepts back from it.
#include "transcript/segments_file.h"

#include <gtest/gtest.h>

#include "transcript/documents.h"

namespace bramble {
namespace {

// Exercises encodeSegmentsFile and decodeSegmentsFile as a pair, then each side alone. A
// transcript is encoded to one line of JSON and decoded again, and must come back equal or render
// to the same Markdown. Other tests look for exact fragments in the encoded bytes, or feed
// handwritten JSON to the decoder to fix what it accepts and how it words a refusal. The sample
// mixes accents, quotes, an emoji, an empty segment and a segment with words.
Transcript sample() {
  Transcript transcript;
  transcript.sourcePath = "/recordings/Grüße \"quoted\".wav";
  transcript.language = "de-DE";
  transcript.engine = "PocketSphinx";
  transcript.model = "de-de";
  transcript.duration = 3725.4000000000001;
  // Segment times here have at most three decimals. The writer rounds to the millisecond, so finer
  // times would not compare equal after a round trip.
  transcript.segments = {
      // Times that sit on a rounding boundary of the documents' tenths.
      {0.05, 1.25, "guten morgen", {{0.05, 0.6, "guten"}, {0.7, 1.25, "morgen"}}},
      {3600.001, 3725.35, "tschüss 👋", {}},
      {3725.4, 3725.4, "", {}},
  };
  return transcript;
}

TEST(SegmentsFile, ReadsBackWhatWasWritten) {
  // The default transcript shows that empty strings and an empty segment list are valid content,
  // not missing members.
  for (Transcript transcript : {sample(), Transcript{}}) {
    const std::string bytes = encodeSegmentsFile(transcript);
    EXPECT_TRUE(bytes.ends_with("}\n")) << bytes;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1) << bytes;
    auto read = decodeSegmentsFile(bytes);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(*read, transcript);
  }
  Transcript noted = sample();
  noted.note = "The transcript is too short to summarise.";
  // If decoding fails, value_or supplies an empty transcript, which differs from the noted one, so
  // the comparison fails without reading an absent value.
  EXPECT_EQ(decodeSegmentsFile(encodeSegmentsFile(noted)).value_or(Transcript{}), noted);
}

TEST(SegmentsFile, MarkdownFromTheFileIsTheWorkersMarkdown) {
  const Transcript transcript = sample();
  auto read = decodeSegmentsFile(encodeSegmentsFile(transcript));
  ASSERT_TRUE(read);
  // Documents round to tenths, so a tiny shift in a stored time could change a digit: 0.05 shows
  // as 00:00.1, but anything just below it as 00:00.0.
  EXPECT_EQ(renderMarkdown(*read, DocumentKind::transcript), renderMarkdown(transcript, DocumentKind::transcript));
}

TEST(SegmentsFile, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  Transcript transcript = sample();
  // C3 opens a two-byte UTF-8 sequence that never finishes. It comes back as U+FFFD, the bytes EF
  // BF BD, so the round trip is not lossless for malformed text.
  transcript.segments[0].text = "half a character: \xC3";
  auto read = decodeSegmentsFile(encodeSegmentsFile(transcript));
  ASSERT_TRUE(read) << read.error().description;
  EXPECT_EQ(read->segments[0].text, "half a character: \xEF\xBF\xBD");
}

TEST(SegmentsFile, TimesAreWrittenToTheMillisecondAndADetectedLanguageIsKept) {
  Transcript transcript;
  transcript.language = "auto";
  transcript.engine = "Whisper";
  transcript.model = "ggml-base.bin";
  transcript.detectedLanguage = "de";
  transcript.duration = 3.0000000000000004;
  transcript.segments = {
      {0.19999999999999998, 1.2345678, "hallo", {{0.19999999999999998, 0.30000000000000004, "hallo"}}}};
  const std::string bytes = encodeSegmentsFile(transcript);
  // The fragments rely on members being written in alphabetical order, end before start before
  // text. The segment's end of 1.2345678 is rounded to 1.235, and the word's times are rounded in
  // the same way.
  EXPECT_NE(bytes.find(R"("end":1.235,"start":0.2,"text":"hallo")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("end":0.3,"start":0.2,"text":"hallo")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("duration":3.0,)"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("detectedLanguage":"de")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("engine":"Whisper")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("model":"ggml-base.bin")"), std::string::npos) << bytes;
  auto read = decodeSegmentsFile(bytes);
  ASSERT_TRUE(read) << read.error().description;
  EXPECT_EQ(read->detectedLanguage, "de");
  EXPECT_EQ(read->segments[0].start, 0.2);
  // A file written before times were rounded, or without a detected
  // language, reads as it always did.
  auto old = decodeSegmentsFile(
      R"({"version":1,"audioPath":"/a.wav","language":"en-US","engine":"PocketSphinx","model":"en-us",)"
      R"("duration":1.0,"segments":[{"start":0.19999999999999998,"end":0.5,"text":"hi"}]})");
  ASSERT_TRUE(old) << old.error().description;
  // Rounding happens only on writing. The decoder keeps the number it finds, and an absent
  // detected language reads as empty.
  EXPECT_EQ(old->segments[0].start, 0.19999999999999998);
  EXPECT_EQ(old->detectedLanguage, "");
}

TEST(SegmentsFile, WordsAreLeftOutWhereTheEngineGaveNone) {
  const std::string bytes = encodeSegmentsFile(sample());
  // The first and last places the key is found must coincide, so a second segment writing even an
  // empty list would fail.
  EXPECT_EQ(bytes.find("\"words\""), bytes.rfind("\"words\"")) << "only the first segment has words: " << bytes;
}

TEST(SegmentsFile, RefusesWhatItCannotTrust) {
  // The valid opening members, left unclosed so that a row can append the rest and spoil one
  // thing.
  const std::string head = R"({"version":1,"audioPath":"/a.wav","language":"en","engine":"e","model":"m",)";
  // The rows also fix the order of checks. Version comes first: the version 2 row lacks audioPath
  // too, yet the message names the version. Segments and words are numbered from 1 in messages, so
  // the second element, running from 2 to 1, is reported as segment 2.
  const std::pair<std::string, std::string> cases[] = {
      {"", "it is not JSON"},
      {"{\"version\":1", "it is not JSON"},
      {"[1]", "it is not a JSON object"},
      {R"({"audioPath":"/a.wav"})", "\"version\" is not a whole number"},
      {R"({"version":"1"})", "\"version\" is not a whole number"},
      {R"({"version":2,"future":true})", "its version is 2; this program reads version 1"},
      {R"({"version":1,"language":"en"})", "\"audioPath\" is not text"},
      {head + R"("duration":"12","segments":[]})", "\"duration\" is not a number"},
      {head + R"("duration":-1,"segments":[]})", "\"duration\" is not a time of at least 0"},
      {head + R"("duration":1,"segments":{}})", "\"segments\" is not an array"},
      {head + R"("duration":1,"segments":[],"note":7})", "\"note\" is not text"},
      {head + R"("duration":1,"segments":[{"start":0,"end":1,"text":"a"},{"start":2,"end":1,"text":"b"}]})",
       "segment 2 ends before it starts"},
      {head + R"("duration":1,"segments":[{"start":0,"end":1}]})", "segment 1 \"text\" is not text"},
      {head + R"("duration":1,"segments":[7]})", "segment 1 is not an object"},
      {head + R"("duration":1,"segments":[{"start":0,"end":1,"text":"a","words":{}}]})",
       "segment 1 \"words\" is not an array"},
      {head + R"("duration":1,"segments":[{"start":0,"end":1,"text":"a","words":[{"start":-1,"end":1,"text":"a"}]}]})",
       "segment 1 word 1 \"start\" is not a time of at least 0"},
  };
  for (const auto& [bytes, problem] : cases) {
    auto read = decodeSegmentsFile(bytes);
    // This has to stop the test on success, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(read) << bytes;
    EXPECT_EQ(read.error().domain, kSegmentsFileErrorDomain);
    EXPECT_EQ(read.error().description, "The segments file is not valid: " + problem + ".") << bytes;
  }
}

TEST(SegmentsFile, MembersItDoesNotKnowAreIgnored) {
  // An unknown member is skipped both at the top level and inside a segment, so extra members do
  // not by themselves need a new version number.
  auto read = decodeSegmentsFile(
      R"({"version":1,"audioPath":"/a.wav","language":"en","engine":"e","model":"m","duration":2,"speakers":[],)"
      R"("segments":[{"start":0,"end":1,"text":"a","confidence":0.9}]})");
  ASSERT_TRUE(read) << read.error().description;
  ASSERT_EQ(read->segments.size(), 1U);
  EXPECT_EQ(read->segments[0].text, "a");
}

}  // namespace
}  // namespace bramble
