#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bramble::app {

/// A Whisper model file in the ggml format, as its header describes it.
struct WhisperModelFile {
  std::string path;
  std::string name;  // the file name, as people know the model: "ggml-base.en.bin"
  /// The trained size it has the shape of ("tiny", "base", "small",
  /// "medium", "large"), or "custom".
  std::string size;
  bool multilingual = false;
  /// How many of `whisperLanguageCodes()` it knows, in their order: 99 or 100
  /// for a multilingual model, 1 (English) for an English-only one.
  int languages = 1;
  /// Weights in the model apart from its vocabulary's: which of two models
  /// is the larger (an English-only model and a multilingual one of one
  /// shape count the same).
  std::uint64_t parameters = 0;
  /// Changes whenever the file is replaced or rewritten (device, inode,
  /// size, modification time): a loaded model is kept only while it matches.
  std::string revision;
};

/// Reads the header of the file at `path` (a few dozen bytes): the magic
/// number, hyper-parameters in the ranges the engine works with, and the
/// weights' count from the shapes. Does not look further: a file that ends
/// early is still described here, and fails `checkWhisperModelFile`. The
/// file is opened without blocking and must be a regular file. Failure: why
/// it is not such a model, in words.
[[nodiscard]] std::expected<WhisperModelFile, std::string> readWhisperModelHeader(const std::string& path);

/// Walks the whole file without reading the weights: the mel filters, the
/// vocabulary (which must hold the blank token the decoder relies on), and
/// every tensor header, each tensor the model needs present once and of a
/// known type, its data inside the file, and nothing after the last. The
/// engine refuses files that fail: the library reads past the end of a short
/// file without noticing, and ends the process on some bad values. Failure:
/// what is wrong, in words.
[[nodiscard]] std::expected<void, std::string> checkWhisperModelFile(const std::string& path);

struct OpenedWhisperModel;

/// A model file opened once and checked as `checkWhisperModelFile` checks
/// it, read again from its start for the library's loader: the engine loads
/// the very file it checked, even when the path is given another file
/// meanwhile.
class WhisperModelReader {
 public:
  /// Opens and checks the file at `path`. Failure: what is wrong, in words.
  [[nodiscard]] static std::expected<WhisperModelReader, std::string> open(const std::string& path);
  WhisperModelReader(WhisperModelReader&&) noexcept;
  WhisperModelReader& operator=(WhisperModelReader&&) noexcept;
  ~WhisperModelReader();

  const WhisperModelFile& file() const;
  /// Up to `bytes` of the file from where the last read ended; the count
  /// read, 0 at the end.
  std::size_t read(void* out, std::size_t bytes);
  bool atEnd() const;

 private:
  explicit WhisperModelReader(std::unique_ptr<OpenedWhisperModel> opened);
  std::unique_ptr<OpenedWhisperModel> opened_;
};

/// A file where Whisper models are looked for, with its header or why it
/// does not read.
struct FoundWhisperFile {
  std::string path;
  std::string name;  // the file name
  std::expected<WhisperModelFile, std::string> header;
  /// Nothing is there: the one file named is not, or a link points nowhere.
  bool missing = false;
};

/// Every entry named "*.bin" in `directory` that is not a directory (a link
/// counts by what it points to; sorted by name), then `file` when given and
/// not already among them, each with its header as
/// `readWhisperModelHeader` reads it.
std::vector<FoundWhisperFile> findWhisperModelFiles(const std::string& directory,
                                                    const std::optional<std::string>& file);

/// The Whisper models found by `findWhisperModelFiles` whose header reads.
/// Files that do not read are left out and described in `problems`, one
/// line each, when it is given.
std::vector<WhisperModelFile> installedWhisperModels(const std::string& directory,
                                                     const std::optional<std::string>& file,
                                                     std::vector<std::string>* problems = nullptr);

}  // namespace bramble::app
