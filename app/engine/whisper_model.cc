/*
 * Opens ggml Whisper model files, judges whether they are whole and well-formed, and hands their
 * bytes to the library's loader. openModel reads and range-checks the header, leaving an
 * OpenedWhisperModel whose reader stands just behind the hyper-parameters. checkBody must start
 * from that point and walks the mel filters, vocabulary and tensor headers in file order.
 * WhisperModelReader runs both steps, rewinds and then serves the same descriptor. The listing
 * functions at the end stop at the header. Errors travel as predicates such as "is empty", so that
 * a caller can put a path or "it" in front.
 */
#include "app/engine/whisper_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include <ggml.h>

#include "base/regular_file.h"
#include "base/unique_fd.h"

namespace bramble::app {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
// The vocabulary sizes of the trained models: English-only, multilingual,
// and multilingual with Cantonese (the newest large models).
constexpr std::int32_t kEnglishVocabulary = 51864;
// Also the base of the language count in openModel, so the vocabulary constants must stay
// consecutive from here on.
constexpr std::int32_t kMultilingualVocabulary = 51865;
constexpr std::int32_t kCantoneseVocabulary = 51866;
// 30 s of audio after the encoder's convolutions: the engine's window.
constexpr std::int32_t kAudioContext = 1500;
constexpr std::int32_t kMaximumTextContext = 448;
constexpr std::int32_t kFftBins = 201;
// Far above the largest trained model, far below sizes that would make the
// library ask for absurd amounts of memory.
constexpr std::int32_t kMaximumState = 8192;
// Bounds the name set that expectedTensors builds: at most 11 + 128 * (15 + 24) = 5003 names.
constexpr std::int32_t kMaximumLayers = 128;
constexpr std::uint32_t kMaximumTokenBytes = 4096;
constexpr std::int32_t kMaximumNameBytes = 256;
// The library counts a tensor's elements in 32 bits.
constexpr std::int64_t kMaximumElements = 0x7fffffff;
// Multiplies the quantisation version into the stored weight type.
constexpr std::int32_t kQuantisationVersionFactor = 1000;

// Signed as stored, so that a negative value in a damaged file shows up as one and fails the range
// checks. The zero defaults fail outOfRange too, hence a partly filled struct cannot pass for a
// model.
struct HyperParameters {
  std::int32_t vocabulary = 0;
  std::int32_t audioContext = 0;
  std::int32_t audioState = 0;
  std::int32_t audioHeads = 0;
  std::int32_t audioLayers = 0;
  std::int32_t textContext = 0;
  std::int32_t textState = 0;
  std::int32_t textHeads = 0;
  std::int32_t textLayers = 0;
  std::int32_t mels = 0;
  std::int32_t weightType = 0;
};

/// Reads a file front to back through a buffer; skipping past the end is
/// noticed at once, from the file's size.
class FileReader {
 public:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // Counts bytes handed out or skipped, not bytes fetched: the buffer may already hold more.
  std::uint64_t offset() const { return offset_; }
  // Cannot wrap below zero, because read and skip refuse a count beyond it before they move
  // offset_.
  std::uint64_t left() const { return size_ - offset_; }

  // Resetting these fields is enough: pread takes its position as an argument, so the descriptor
  // has no file position to seek. The buffered bytes are dropped with the rest.
  void rewind() {
    offset_ = position_ = 0;
    begin_ = end_ = 0;
  }

  [[nodiscard]] bool read(void* out, std::size_t count) {
    if (count > left()) return false;
    auto* bytes = static_cast<char*>(out);
    // With the buffer empty, position_ equals offset_, so reading directly from position_
    // continues exactly where the last read ended. With bytes still buffered this shortcut would
    // skip them, so such a read goes through the loop below.
    if (begin_ == end_ && count >= buffer_.size()) {
      // Large reads (the weights) go straight to their destination.
      const ssize_t got = ::pread(fd_, bytes, count, static_cast<off_t>(position_));
      if (got != static_cast<ssize_t>(count)) return false;
      position_ += count;
      offset_ += count;
      return true;
    }
    while (count > 0) {
      // The size check above used the size taken at opening; fill can still fail here if the file
      // has shrunk since or the read fails.
      if (begin_ == end_ && !fill()) return false;
      const std::size_t take = std::min(count, end_ - begin_);
      std::memcpy(bytes, buffer_.data() + begin_, take);
      begin_ += take;
      bytes += take;
      count -= take;
      offset_ += take;
    }
    return true;
  }

  template <class T>
  [[nodiscard]] bool value(T& out) {
    // Copies raw bytes in the machine's own byte order, so T must be a plain type of exactly the
    // stored width.
    return read(&out, sizeof out);
  }

  [[nodiscard]] bool skip(std::uint64_t count) {
    if (count > left()) return false;
    // position_ is already ahead of offset_ by the buffered bytes, so only the remainder is added
    // to it. With 100 bytes buffered and 1000 to skip, position_ moves by 900 and offset_ by 1000,
    // and both end at the same byte. No data is read for this, which keeps walking past gigabytes
    // of weights cheap.
    const std::uint64_t buffered = end_ - begin_;
    if (count <= buffered) {
      begin_ += count;
    } else {
      begin_ = end_ = 0;
      position_ += count - buffered;
    }
    offset_ += count;
    return true;
  }

 private:
  // Call only when the buffer is empty, since it overwrites what is there. A short read is fine:
  // end_ records what arrived and the loop in read asks again.
  bool fill() {
    const ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(position_));
    if (got <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    position_ += static_cast<std::uint64_t>(got);
    return true;
  }

  // Borrowed, not owned: OpenedWhisperModel holds the descriptor and must keep it open while this
  // reader is in use.
  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;    // of the next byte handed out
  // Invariant: position_ == offset_ + (end_ - begin_).
  std::uint64_t position_ = 0;  // of the next byte pread
  std::array<char, 65536> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

// Outside the unnamed namespace because the header declares it for WhisperModelReader's pointer.
// The descriptor comes before the reader that borrows it, so the reader is destroyed first.
struct OpenedWhisperModel {
  UniqueFd fd;
  std::unique_ptr<FileReader> reader;
  HyperParameters parameters;
  WhisperModelFile file;
};

namespace {

std::string fileName(const std::string& path) { return fs::path(path).filename().string(); }

std::string systemError(int error) { return std::system_category().message(error); }

/// The weights' type of a model's matrices, from the stored file type; none
/// for a type the library does not know (which it would stop the process
/// on).
std::optional<ggml_type> weightTypeOf(std::int32_t stored) {
  // The remainder strips the quantisation version: 2007 is version 2 of type 7,
  // GGML_FTYPE_MOSTLY_Q8_0.
  switch (stored % kQuantisationVersionFactor) {
    case GGML_FTYPE_ALL_F32:
      return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16:
      return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_Q4_0:
      return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1:
      return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q5_0:
      return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1:
      return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0:
      return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q2_K:
      return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K:
      return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K:
      return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K:
      return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K:
      return GGML_TYPE_Q6_K;
    case GGML_FTYPE_MOSTLY_BF16:
      return GGML_TYPE_BF16;
    default:
      return std::nullopt;
  }
}

// Goes by encoder depth alone. An unlisted depth is not an error, it merely gets the name
// "custom".
std::string sizeName(std::int32_t audioLayers) {
  switch (audioLayers) {
    case 4:
      return "tiny";
    case 6:
      return "base";
    case 12:
      return "small";
    case 24:
      return "medium";
    case 32:
      return "large";
    default:
      return "custom";
  }
}

/// What the hyper-parameters leave out of range, or nothing.
std::optional<std::string> outOfRange(const HyperParameters& p) {
  if (p.vocabulary != kEnglishVocabulary && p.vocabulary != kMultilingualVocabulary &&
      p.vocabulary != kCantoneseVocabulary) {
    return "a vocabulary of " + std::to_string(p.vocabulary) + " tokens, which no Whisper model has";
  }
  if (p.audioContext != kAudioContext) return "an audio context of " + std::to_string(p.audioContext);
  // Establishes a width of at least 1 that encoder and decoder share. The head check below and
  // parameterCount rely on this and look at audioState alone.
  if (p.audioState != p.textState || p.audioState < 1 || p.audioState > kMaximumState) {
    return "layer widths of " + std::to_string(p.audioState) + " and " + std::to_string(p.textState);
  }
  for (const std::int32_t heads : {p.audioHeads, p.textHeads}) {
    // The heads split the width evenly: 512 works with 8 heads but not with 7. Testing for less
    // than 1 first also keeps zero out of the remainder.
    if (heads < 1 || p.audioState % heads != 0) return std::to_string(heads) + " attention heads";
  }
  for (const std::int32_t layers : {p.audioLayers, p.textLayers}) {
    if (layers < 1 || layers > kMaximumLayers) return std::to_string(layers) + " layers";
  }
  if (p.textContext < 1 || p.textContext > kMaximumTextContext) {
    return "a text context of " + std::to_string(p.textContext);
  }
  if (p.mels != 80 && p.mels != 128) return std::to_string(p.mels) + " mel bands";
  if (!weightTypeOf(p.weightType)) return "the unknown weight type " + std::to_string(p.weightType);
  return std::nullopt;
}

/// The weights of the model `p` describes, counted from its shapes, apart
/// from the vocabulary's.
std::uint64_t parameterCount(const HyperParameters& p) {
  const std::uint64_t n = static_cast<std::uint64_t>(p.audioState);
  // For width n, attention has four n by n matrices and three biases (the key has none), the MLP
  // two matrices of 4n by n with biases of 4n and n, and the two norms 2n each: 4 + 8 = 12 n², 3 +
  // 5 + 4 = 12 n. For n = 512 that is 3,151,872.
  const std::uint64_t layer = 12 * n * n + 12 * n;  // attention and MLP of one layer
  // Four more matrices, three biases and one norm: 4 n² and 3n + 2n.
  const std::uint64_t cross = 4 * n * n + 5 * n;    // a decoder layer's cross-attention
  // The positional embedding, two convolutions of kernel width 3 (mels to n, then n to n), and 4n
  // for their biases and the final norm. The ranges in outOfRange keep these products far inside
  // 64 bits.
  const std::uint64_t encoder = n * static_cast<std::uint64_t>(p.audioContext) +
                                3 * n * (static_cast<std::uint64_t>(p.mels) + n) + 4 * n +
                                static_cast<std::uint64_t>(p.audioLayers) * layer;
  const std::uint64_t decoder = n * static_cast<std::uint64_t>(p.textContext) + 2 * n +
                                static_cast<std::uint64_t>(p.textLayers) * (layer + cross);
  return encoder + decoder;
}

std::expected<std::unique_ptr<OpenedWhisperModel>, std::string> openModel(const std::string& path) {
  // Without blocking: a FIFO or a device named like a model must not hang
  // the worker.
  auto regular = openRegularFile(path);
  if (!regular) {
    const RegularFileRefusal& refusal = regular.error();
    if (refusal.step == RegularFileRefusal::Step::open) {
      return std::unexpected("cannot be opened: " + systemError(refusal.error));
    }
    if (refusal.step == RegularFileRefusal::Step::status) {
      return std::unexpected("cannot be read: " + systemError(refusal.error));
    }
    return std::unexpected(std::string("is not a regular file"));
  }
  UniqueFd fd = std::move(regular->fd);
  const struct stat& status = regular->status;
  auto opened = std::make_unique<OpenedWhisperModel>();
  // The reader keeps the descriptor's number, which stays the same when ownership moves into
  // opened on the next line. The size is fixed here, so bytes appended later are not seen.
  opened->reader = std::make_unique<FileReader>(fd.get(), static_cast<std::uint64_t>(status.st_size));
  opened->fd = std::move(fd);
  FileReader& reader = *opened->reader;

  if (status.st_size == 0) return std::unexpected(std::string("is empty: an interrupted download or copy?"));
  std::uint32_t magic = 0;
  if (!reader.value(magic)) return std::unexpected(std::string("ends inside its header"));
  if (magic != kMagic) return std::unexpected(std::string("is not a model in the ggml format"));
  HyperParameters& p = opened->parameters;
  // This list is the order of the fields in the file; reordering it would assign values to the
  // wrong parameters without any read failing.
  for (std::int32_t* field : {&p.vocabulary, &p.audioContext, &p.audioState, &p.audioHeads, &p.audioLayers,
                              &p.textContext, &p.textState, &p.textHeads, &p.textLayers, &p.mels, &p.weightType}) {
    if (!reader.value(*field)) return std::unexpected(std::string("ends inside its header"));
  }
  if (const auto wrong = outOfRange(p)) return std::unexpected("is not a Whisper model: it has " + *wrong);

  WhisperModelFile& file = opened->file;
  file.path = path;
  file.name = fileName(path);
  file.size = sizeName(p.audioLayers);
  file.multilingual = p.vocabulary >= kMultilingualVocabulary;
  // 51865 tokens give 0 + 99 = 99 languages, 51866 give 1 + 99 = 100.
  file.languages = file.multilingual ? p.vocabulary - kMultilingualVocabulary + 99 : 1;
  file.parameters = parameterCount(p);
  // Built from the status that came with the opened file, not from a second look at the path, so
  // it describes the file whose header was just read.
  file.revision = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                  std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
                  std::to_string(status.st_mtim.tv_nsec);
  return opened;
}

/// The tensors a model of these hyper-parameters consists of, by name.
std::set<std::string> expectedTensors(const HyperParameters& p) {
  // These eleven occur once per model; the layers add 15 names each in the encoder and 24 in the
  // decoder. Four layers on both sides make 11 + 60 + 96 = 167.
  std::set<std::string> names = {
      "encoder.positional_embedding",
      "encoder.conv1.weight",
      "encoder.conv1.bias",
      "encoder.conv2.weight",
      "encoder.conv2.bias",
      "encoder.ln_post.weight",
      "encoder.ln_post.bias",
      "decoder.positional_embedding",
      "decoder.token_embedding.weight",
      "decoder.ln.weight",
      "decoder.ln.bias",
  };
  const auto block = [&names](const std::string& prefix, bool cross) {
    // The key projection has a weight but no bias, so "attn.key.bias" is absent on purpose:
    // listing it would make whole models count as incomplete.
    for (const char* part :
         {"attn_ln.weight", "attn_ln.bias", "attn.query.weight", "attn.query.bias", "attn.key.weight",
          "attn.value.weight", "attn.value.bias", "attn.out.weight", "attn.out.bias"}) {
      names.insert(prefix + part);
      if (cross) names.insert(prefix + "cross_" + part);
    }
    for (const char* part :
         {"mlp_ln.weight", "mlp_ln.bias", "mlp.0.weight", "mlp.0.bias", "mlp.2.weight", "mlp.2.bias"}) {
      names.insert(prefix + part);
    }
  };
  for (int i = 0; i < p.audioLayers; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
  for (int i = 0; i < p.textLayers; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
  return names;
}

}  // namespace

/// The rest of `checkWhisperModelFile`, after the header.
std::expected<void, std::string> checkBody(OpenedWhisperModel& opened) {
  // Expects the reader directly behind the hyper-parameters, where openModel leaves it. After
  // success the reader is at the end of the file.
  FileReader& reader = *opened.reader;
  const HyperParameters& p = opened.parameters;
  const auto truncated = [&reader](const std::string& where) {
    return std::unexpected("ends early, inside " + where + " (at byte " + std::to_string(reader.offset()) +
                           "), as an interrupted download or copy leaves it");
  };
  const auto damagedTensorHeader = [&reader] {
    return std::unexpected("has a damaged tensor header at byte " + std::to_string(reader.offset()));
  };

  std::int32_t mels = 0;
  std::int32_t bins = 0;
  if (!reader.value(mels) || !reader.value(bins)) return truncated("the mel filters");
  if (mels != p.mels || bins != kFftBins) {
    return std::unexpected("has mel filters of " + std::to_string(mels) + " by " + std::to_string(bins) + " for " +
                           std::to_string(p.mels) + " mel bands");
  }
  // Both factors were just matched to known values, so the casts cannot turn a negative into a
  // huge count. For 80 bands this skips 80 * 201 * 4 = 64,320 bytes.
  if (!reader.skip(static_cast<std::uint64_t>(mels) * static_cast<std::uint64_t>(bins) * sizeof(float))) {
    return truncated("the mel filters");
  }

  std::int32_t tokens = 0;
  if (!reader.value(tokens)) return truncated("the vocabulary");
  // Fewer stored tokens than the header announces are accepted, more are not.
  if (tokens < 1 || tokens > p.vocabulary) {
    return std::unexpected("has a vocabulary of " + std::to_string(tokens) + " tokens for " +
                           std::to_string(p.vocabulary));
  }
  bool blank = false;
  for (std::int32_t i = 0; i < tokens; ++i) {
    std::uint32_t length = 0;
    if (!reader.value(length)) return truncated("the vocabulary");
    if (length > kMaximumTokenBytes) {
      return std::unexpected("has a token of " + std::to_string(length) + " bytes in its vocabulary");
    }
    // Only a token of one byte can be the blank, so longer ones are skipped unread. An empty token
    // takes the skip branch with a count of 0.
    if (length == 1) {
      char c = 0;
      if (!reader.read(&c, 1)) return truncated("the vocabulary");
      blank = blank || c == ' ';
    } else if (!reader.skip(length)) {
      return truncated("the vocabulary");
    }
  }
  if (!blank) return std::unexpected(std::string("has no blank token in its vocabulary"));

  std::set<std::string> missing = expectedTensors(p);
  while (reader.left() > 0) {
    std::int32_t dimensions = 0;
    std::int32_t nameBytes = 0;
    std::int32_t type = 0;
    if (!reader.value(dimensions) || !reader.value(nameBytes) || !reader.value(type)) {
      return truncated("a tensor's header");
    }
    // The order matters: the type must be within the enumeration before ggml_blck_size may look it
    // up. Types the library has dropped have a block size of 0, which would divide by zero further
    // down.
    if (dimensions < 1 || dimensions > 4 || nameBytes < 1 || nameBytes > kMaximumNameBytes || type < 0 ||
        type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) == 0) {
      // The three fields just read take 12 bytes, so this names the byte where the header starts.
      return std::unexpected("has a damaged tensor header at byte " + std::to_string(reader.offset() - 12));
    }
    std::int64_t elements = 1;
    for (std::int32_t d = 0; d < dimensions; ++d) {
      std::int32_t extent = 0;
      if (!reader.value(extent)) return truncated("a tensor's header");
      if (extent < 1 || extent > kMaximumElements) return damagedTensorHeader();
      // Both factors are at most 2^31 - 1, so the product fits in 64 bits; checking after each
      // dimension keeps that true for the next.
      elements *= extent;
      if (elements > kMaximumElements) return damagedTensorHeader();
    }
    std::string name(static_cast<std::size_t>(nameBytes), '\0');
    if (!reader.read(name.data(), name.size())) return truncated("a tensor's name");
    // Erasing each name as it is met catches unknown and repeated tensors in one test, and leaves
    // the absent ones for the check after the loop.
    if (missing.erase(name) == 0) {
      return std::unexpected("has the unexpected or repeated tensor \"" + name.substr(0, 64) + "\"");
    }
    const auto kind = static_cast<ggml_type>(type);
    const auto block = static_cast<std::int64_t>(ggml_blck_size(kind));
    if (elements % block != 0) return std::unexpected("has a damaged tensor \"" + name + "\"");
    // Quantised types store whole blocks: 512 by 512 elements in Q8_0 are 262,144 / 32 = 8192
    // blocks of 34 bytes, or 278,528 bytes.
    const std::uint64_t bytes = static_cast<std::uint64_t>(elements / block) * ggml_type_size(kind);
    if (!reader.skip(bytes)) return truncated("the tensor \"" + name + "\"");
  }
  if (!missing.empty()) {
    return std::unexpected("lacks " + std::to_string(missing.size()) + " of its tensors, such as \"" +
                           *missing.begin() + "\"");
  }
  return {};
}

std::expected<WhisperModelFile, std::string> readWhisperModelHeader(const std::string& path) {
  auto opened = openModel(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The description is moved out; the descriptor closes when opened goes out of scope.
  return std::move((*opened)->file);
}

std::expected<void, std::string> checkWhisperModelFile(const std::string& path) {
  auto opened = openModel(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return checkBody(**opened);
}

// The constructors, assignment and destructor are defined in this file because unique_ptr needs
// the complete OpenedWhisperModel to delete it. A moved-from reader holds null, and its other
// methods must not be called.
WhisperModelReader::WhisperModelReader(std::unique_ptr<OpenedWhisperModel> opened) : opened_(std::move(opened)) {}
WhisperModelReader::WhisperModelReader(WhisperModelReader&&) noexcept = default;
WhisperModelReader& WhisperModelReader::operator=(WhisperModelReader&&) noexcept = default;
WhisperModelReader::~WhisperModelReader() = default;

std::expected<WhisperModelReader, std::string> WhisperModelReader::open(const std::string& path) {
  auto opened = openModel(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A passed check has consumed the file, so without the rewind that follows the loader would find
  // itself at the end at once.
  if (auto checked = checkBody(**opened); !checked) return std::unexpected(std::move(checked.error()));
  (*opened)->reader->rewind();
  return WhisperModelReader(std::move(*opened));
}

const WhisperModelFile& WhisperModelReader::file() const { return opened_->file; }

std::size_t WhisperModelReader::read(void* out, std::size_t bytes) {
  FileReader& reader = *opened_->reader;
  // FileReader::read refuses a count beyond the end instead of shortening it, so the request is
  // cut here: 64 bytes asked with 10 left gives 10. A failed read also returns 0; atEnd tells the
  // two apart.
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, reader.left()));
  return reader.read(out, take) ? take : 0;
}

bool WhisperModelReader::atEnd() const { return opened_->reader->left() == 0; }

std::vector<FoundWhisperFile> findWhisperModelFiles(const std::string& directory,
                                                    const std::optional<std::string>& file) {
  std::vector<std::string> paths;
  std::error_code error;
  if (!directory.empty()) {
    // A directory that cannot be opened sets error and yields no entries, so the named file below
    // is still considered.
    for (const auto& entry : fs::directory_iterator(directory, error)) {
      // is_directory follows links: a link to a model elsewhere counts, and
      // so does a link to nothing (as missing).
      std::error_code kindError;
      if (entry.path().extension() == ".bin" && !fs::is_directory(entry.path(), kindError)) {
        paths.push_back(entry.path().string());
      }
    }
  }
  // Directory order is unspecified; sorting makes the result repeatable. The named file is added
  // afterwards and so stays last, whatever its extension.
  std::ranges::sort(paths);
  if (file && !file->empty() && std::ranges::find(paths, *file) == paths.end()) paths.push_back(*file);

  std::vector<FoundWhisperFile> found;
  found.reserve(paths.size());
  for (const std::string& path : paths) {
    std::error_code existsError;
    FoundWhisperFile entry{path, fileName(path), readWhisperModelHeader(path), false};
    // Set only when the lookup itself succeeded and found nothing. A path that cannot be examined,
    // for want of permission say, keeps its header error without being called missing.
    entry.missing = !entry.header && !fs::exists(path, existsError) && !existsError;
    found.push_back(std::move(entry));
  }
  return found;
}

std::vector<WhisperModelFile> installedWhisperModels(const std::string& directory,
                                                     const std::optional<std::string>& file,
                                                     std::vector<std::string>* problems) {
  std::vector<WhisperModelFile> models;
  for (FoundWhisperFile& found : findWhisperModelFiles(directory, file)) {
    if (found.header) {
      models.push_back(std::move(*found.header));
    } else if (problems != nullptr) {
      // The error begins with a verb, so path and error together read as a sentence.
      problems->push_back(found.path + " " + found.header.error());
    }
  }
  return models;
}

}  // namespace bramble::app
