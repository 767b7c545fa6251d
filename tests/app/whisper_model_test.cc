/*
 * Checks the reading of Whisper model files at its three depths: the header alone, which describes
 * a model, the check of the whole file, and the reader that hands its bytes on. Damaged copies are
 * made in memory from a small generated model by changing or cutting it at known offsets, then
 * written out and put to all three. The last tests cover the search for model files in a directory
 * and the revision that tells a replaced file from the old one. The tests are compiled only when
 * Whisper is built in.
 */
#include "app/engine/whisper_model.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/process_runner.h"
#include "whisper_test_support.h"

#if BRAMBLE_WITH_WHISPER

namespace bramble::app {
namespace {

using bramble::testing::TemporaryDirectory;
using bramble::testing::writeFile;
using testing::generatedWhisperModel;

// The expected values come from the header, not the file name: the mini model fits no known size
// and is called custom. An English-only model counts one language.
TEST(WhisperModelHeader, DescribesTheGeneratedModels) {
  struct Case {
    const char* file;
    const char* size;
    bool multilingual;
    int languages;
  };
  const Case cases[] = {
      {"generated-mini.en.bin", "custom", false, 1},
      {"generated-tiny.en.bin", "tiny", false, 1},
      {"generated-tiny.bin", "tiny", true, 99},
  };
  for (const Case& c : cases) {
    const std::string path = generatedWhisperModel(c.file);
    auto model = readWhisperModelHeader(path);
    ASSERT_TRUE(model) << c.file << ": " << model.error();
    EXPECT_EQ(model->path, path);
    EXPECT_EQ(model->name, c.file);
    EXPECT_EQ(model->size, c.size) << c.file;
    EXPECT_EQ(model->multilingual, c.multilingual) << c.file;
    EXPECT_EQ(model->languages, c.languages) << c.file;
    // The generated models must pass the whole check too. Otherwise the damaged copies made from
    // them could be refused for a reason of their own.
    EXPECT_TRUE(checkWhisperModelFile(path)) << c.file;
  }
  // One shape, whatever the vocabulary: the same size.
  EXPECT_EQ(readWhisperModelHeader(generatedWhisperModel("generated-tiny.en.bin"))->parameters,
            readWhisperModelHeader(generatedWhisperModel("generated-tiny.bin"))->parameters);
  // The parameter count puts the models in order of size, so the tiny shape must count for more
  // than the mini one.
  EXPECT_GT(readWhisperModelHeader(generatedWhisperModel("generated-tiny.en.bin"))->parameters,
            readWhisperModelHeader(generatedWhisperModel("generated-mini.en.bin"))->parameters);
}

/// Damaged copies of the small generated model. Those whose header still
/// reads are the dangerous ones: the library reads past the end of a short
/// file, takes a file without tensors for an empty test model, and ends the
/// process on a bad weight type or a vocabulary without the blank.
TEST(WhisperModelCheck, RefusesDamagedFilesSayingWhy) {
  const std::string& model = testing::generatedWhisperModelBytes("generated-mini.en.bin");
  // Offsets of the vocabulary, the blank token and the first tensor, so that the cuts and changes
  // below land inside the part they are named for.
  const testing::ModelLayout layout = testing::layoutOf(model);
  // Each call changes one number in a fresh copy of the whole model, so a case has just one thing
  // wrong with it.
  const auto withInt32 = [&model](std::size_t at, std::int32_t value) {
    return testing::withInt32(model, {{at, value}});
  };
  std::string noBlank = model;
  // One byte is replaced and the length stays the same. Everything after it is where it was, so
  // only the missing token can be the reason.
  noBlank[layout.blankToken] = 'x';
  std::string renamedTensor = model;
  // A tensor's header has 12 bytes, the first four giving the number of dimensions, then 4 bytes
  // for each dimension, then the name. With 2 dimensions the name begins at 12 + 8 = 20. Flipping
  // one bit there changes its first letter and no length.
  renamedTensor[layout.tensors + 12 + 4 * static_cast<std::size_t>(testing::int32At(model, layout.tensors))] ^= 0x20;

  struct Case {
    const char* what;
    std::string bytes;
    // Whether the header alone can still be read. Where it can, only the check of the whole file
    // finds the damage.
    bool headerReads;
    const char* why;
  };
  // The reason shows how far the check got. A width of 64 cannot be shared among 3 heads, as 64 /
  // 3 leaves 1. Only one width is made negative here, so the message names -64 and 64. A stray
  // byte at the end is taken for the start of another tensor, whose header then ends too soon.
  const Case cases[] = {
      {"empty", "", false, "is empty: an interrupted download or copy?"},
      {"two bytes", "gg", false, "ends inside its header"},
      {"another format", "RIFF" + model.substr(4), false, "is not a model in the ggml format"},
      {"cut inside the header", model.substr(0, 30), false, "ends inside its header"},
      {"unknown weight type", withInt32(44, 5), false, "unknown weight type 5"},
      {"impossible vocabulary", withInt32(4, 1000), false, "vocabulary of 1000 tokens"},
      {"unequal widths", withInt32(28, 32), false, "layer widths of 64 and 32"},
      {"the largest vocabulary", withInt32(4, 0x7fffffff), false, "vocabulary of 2147483647 tokens"},
      {"the largest layer count", withInt32(20, 0x7fffffff), false, "2147483647 layers"},
      {"a negative width", withInt32(12, -64), false, "layer widths of -64 and 64"},
      {"heads that do not divide the width", withInt32(16, 3), false, "3 attention heads"},
      {"cut inside the mel filters", model.substr(0, 1000), true, "inside the mel filters"},
      {"cut inside the vocabulary", model.substr(0, layout.vocabulary + 1000), true, "inside the vocabulary"},
      {"no tensors at all", model.substr(0, layout.tensors), true, "lacks"},
      {"cut inside the weights", testing::cutShort("generated-mini.en.bin"), true, "ends early, inside the tensor"},
      {"a stray byte after the end", model + "x", true, "inside a tensor's header"},
      {"no blank token", noBlank, true, "no blank token"},
      {"a tensor of another name", renamedTensor, true, "unexpected or repeated tensor"},
  };
  TemporaryDirectory directory;
  for (const Case& c : cases) {
    const std::string path = directory.file("damaged.bin");
    // The same path is written again for each case, so an answer remembered from the case before
    // would show up as a wrong reason.
    writeFile(path, c.bytes);
    auto header = readWhisperModelHeader(path);
    EXPECT_EQ(header.has_value(), c.headerReads) << c.what;
    auto checked = checkWhisperModelFile(path);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_NE(checked.error().find(c.why), std::string::npos) << c.what << ": " << checked.error();
    // The reader must refuse the file when it is opened, before any of its bytes are handed on.
    auto reader = WhisperModelReader::open(path);
    EXPECT_FALSE(reader) << c.what;
  }
}

TEST(WhisperModelCheck, OnlyRegularFilesAreRead) {
  TemporaryDirectory directory;
  const std::string fifo = directory.file("pipe.bin");
  // Opening a pipe to read waits for a writer, and there is none here. A header reader that opened
  // it like a plain file would hang, so the kind of file has to be dealt with first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, directory.path(), directory.file("missing.bin")}) {
    auto header = readWhisperModelHeader(path);
    ASSERT_FALSE(header) << path;
  }
  // The exact words are checked for the pipe alone; for the directory and the missing file it is
  // enough that they fail.
  EXPECT_EQ(readWhisperModelHeader(fifo).error(), "is not a regular file");
}

TEST(WhisperModelReader, ReadsBackTheWholeCheckedFile) {
  const std::string path = generatedWhisperModel("generated-mini.en.bin");
  auto reader = WhisperModelReader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  std::string read;
  // As large as the largest read below, since both sizes are read into this one buffer.
  std::string piece(100'000, '\0');
  // Small and large reads, as the library's loader makes them.
  for (std::size_t size = 4; !reader->atEnd(); size = size == 4 ? 100'000 : 4) {
    const std::size_t got = reader->read(piece.data(), size);
    // Before the end, a read must give at least one byte, or the loop would never finish. The last
    // one may give fewer than asked for, so only the bytes received are added.
    ASSERT_GT(got, 0U);
    read.append(piece.data(), got);
  }
  // Reading on after the end is allowed and gives nothing.
  EXPECT_EQ(reader->read(piece.data(), 4), 0U);
  // Compared inside a plain truth check, so a failure does not print two whole model files.
  EXPECT_TRUE(read == testing::generatedWhisperModelBytes("generated-mini.en.bin"));
}

// Puts one of each kind into the directory: a copy, a link, another file ending, a file that is no
// model, and a folder with a model's name. The single file lies in a second directory.
TEST(InstalledWhisperModels, BinFilesWhoseHeaderReadsSortedByNameThenTheOneFile) {
  TemporaryDirectory directory;
  const std::string mini = generatedWhisperModel("generated-mini.en.bin");
  std::filesystem::copy_file(mini, directory.file("b-model.bin"));
  std::filesystem::create_symlink(generatedWhisperModel("generated-tiny.bin"), directory.file("a-linked.bin"));
  std::filesystem::copy_file(mini, directory.file("model.gguf"));  // not named as a model
  writeFile(directory.file("notes.bin"), "not a model");
  std::filesystem::create_directory(directory.file("folder.bin"));
  TemporaryDirectory elsewhere;
  std::filesystem::copy_file(mini, elsewhere.file("single.bin"));

  std::vector<std::string> problems;
  const auto models = installedWhisperModels(directory.path(), elsewhere.file("single.bin"), &problems);
  ASSERT_EQ(models.size(), 3U);
  EXPECT_EQ(models[0].name, "a-linked.bin");
  EXPECT_EQ(models[1].name, "b-model.bin");
  EXPECT_EQ(models[2].path, elsewhere.file("single.bin"));
  // Only the file with the right ending and the wrong contents is a problem. The .gguf file and
  // the folder are passed over without a word.
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_EQ(problems[0], directory.file("notes.bin") + " is not a model in the ggml format");
  // This search also returns the files that cannot be used: the two models and notes.bin by name,
  // then the single file, which is marked as missing rather than dropped.
  const auto found = findWhisperModelFiles(directory.path(), elsewhere.file("missing.bin"));
  ASSERT_EQ(found.size(), 4U);  // the folder is no model, and not a file left out
  EXPECT_EQ(found[2].name, "notes.bin");
  EXPECT_FALSE(found[2].missing);
  EXPECT_EQ(found[3].path, elsewhere.file("missing.bin"));
  EXPECT_TRUE(found[3].missing);

  // The one file is not listed twice when it is in the directory too.
  EXPECT_EQ(installedWhisperModels(directory.path(), directory.file("b-model.bin")).size(), 2U);
  // A directory that does not exist counts as one without models, not as an error.
  EXPECT_TRUE(installedWhisperModels(directory.file("nowhere"), std::nullopt).empty());
}

TEST(InstalledWhisperModels, ARewrittenFileHasAnotherRevision) {
  TemporaryDirectory directory;
  const std::string path = directory.file("model.bin");
  std::filesystem::copy_file(generatedWhisperModel("generated-mini.en.bin"), path);
  const std::string before = readWhisperModelHeader(path)->revision;
  // Reading an unchanged file again must give the same revision, or every look at it would seem to
  // find a new file.
  EXPECT_EQ(readWhisperModelHeader(path)->revision, before);
  // Replaced as downloaders replace a file: a new copy renamed over it.
  std::filesystem::copy_file(generatedWhisperModel("generated-mini.en.bin"), directory.file("new.bin"));
  // The new copy has the same bytes and the same length, so the revision cannot rest on the
  // contents or the size alone.
  std::filesystem::rename(directory.file("new.bin"), path);
  EXPECT_NE(readWhisperModelHeader(path)->revision, before);
}

}  // namespace
}  // namespace bramble::app

#endif
