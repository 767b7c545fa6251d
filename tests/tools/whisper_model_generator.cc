// Writes a Whisper model in the ggml file format with random weights and the
// real models' shapes, for tests and benchmarks: its transcripts are nonsense,
// but loading it and running it take the same code paths and (for the real
// shapes) the same amount of computing as a trained model of that size.
//
//   whisper_model_generator --shape tiny --languages en [--seed N]
//                           [--tokens-per-window N] OUTPUT
//
// Shapes: "tiny", "base", "small" (as the trained models of those names) and
// "mini" (one narrow layer each side: seconds of work per hour of audio, for
// fast tests). Languages: "en" (an English-only model) or "multi" (one that
// knows 99 languages). The same arguments always give the same bytes.
//
// Random weights alone make the decoder repeat one token until the window's
// limit of some 220 tokens, several times the text of real speech, so that
// decoding would cost several times what it costs with a trained model. The
// decoder's position embedding therefore points at the end-of-text token from
// position N on (default 90, a 30 s window of brisk speech; 0: never), which
// ends each window's text there, as speech would.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Shape {
  const char* name;
  int state;  // width of every layer, encoder and decoder alike
  int heads;
  int layers;  // on each side
};

constexpr Shape kShapes[] = {
    {"mini", 64, 2, 1},
    {"tiny", 384, 6, 4},
    {"base", 512, 8, 6},
    {"small", 768, 12, 12},
};

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr int kAudioContext = 1500;           // 30 s of audio after the convolutions
constexpr int kTextContext = 448;
constexpr int kMels = 80;
constexpr int kFftBins = 201;  // 400-sample frames
constexpr int kSampleRate = 16000;
constexpr int kFloat32 = 0;
constexpr int kFloat16 = 1;
// Text tokens of the vocabulary (as the trained models' tokenizers have);
// the loader adds the special and timestamp tokens up to the vocabulary size.
constexpr int kEnglishTextTokens = 50256;
constexpr int kEnglishVocabulary = 51864;
constexpr int kMultilingualTextTokens = 50257;
constexpr int kMultilingualVocabulary = 51865;
// Random weights of the usual scale make a decoder that hears nothing of the
// audio and repeats one token: see writeBlock and writeModel.
constexpr double kCrossSharpness = 8;
constexpr double kCrossStrength = 4;
constexpr double kPositionScale = 0.5;

/// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  /// Uniform in [-scale, scale]: enough for weights whose only job is to
  /// keep the activations finite.
  float symmetric(double scale) { return static_cast<float>((2 * uniform() - 1) * scale); }

 private:
  std::uint64_t state_;
};

/// IEEE half precision, rounded to nearest even, for finite values in range.
std::uint16_t toHalf(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7fffff;
  if (exponent <= 0) {
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    mantissa |= 0x800000;
    const int shift = 14 - exponent;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1U << shift) - 1);
    const std::uint32_t midpoint = 1U << (shift - 1);
    if (rest > midpoint || (rest == midpoint && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00);
  std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1fff;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

class ModelWriter {
 public:
  explicit ModelWriter(std::ofstream& out) : out_(out) {}

  void integer(std::int32_t value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
  void real(float value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
  void bytes(std::string_view text) { out_.write(text.data(), static_cast<std::streamsize>(text.size())); }

  /// One tensor: its header (dimensions fastest first, as ggml counts them),
  /// then `values` as 32- or 16-bit floats.
  void tensor(const std::string& name, std::vector<int> dimensions, int type, const std::vector<float>& values) {
    integer(static_cast<std::int32_t>(dimensions.size()));
    integer(static_cast<std::int32_t>(name.size()));
    integer(type);
    for (const int dimension : dimensions) integer(dimension);
    bytes(name);
    if (type == kFloat32) {
      out_.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
      return;
    }
    std::vector<std::uint16_t> halves(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) halves[i] = toHalf(values[i]);
    out_.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
  }

 private:
  std::ofstream& out_;
};

double hertzToMel(double hertz) {
  // The Slaney scale: linear below 1 kHz, logarithmic above.
  constexpr double kLinearStep = 200.0 / 3;
  constexpr double kBreak = 1000.0;
  const double logStep = std::log(6.4) / 27.0;
  if (hertz < kBreak) return hertz / kLinearStep;
  return kBreak / kLinearStep + std::log(hertz / kBreak) / logStep;
}

double melToHertz(double mel) {
  constexpr double kLinearStep = 200.0 / 3;
  constexpr double kBreak = 1000.0;
  const double logStep = std::log(6.4) / 27.0;
  const double breakMel = kBreak / kLinearStep;
  if (mel < breakMel) return mel * kLinearStep;
  return kBreak * std::exp(logStep * (mel - breakMel));
}

/// The mel filter bank the trained models ship: 80 triangles from 0 to 8 kHz
/// on the Slaney scale, each scaled to unit area.
std::vector<float> melFilters() {
  std::vector<double> edges(kMels + 2);
  const double top = hertzToMel(kSampleRate / 2.0);
  for (int i = 0; i < kMels + 2; ++i) edges[static_cast<std::size_t>(i)] = melToHertz(top * i / (kMels + 1));
  std::vector<float> filters(static_cast<std::size_t>(kMels) * kFftBins, 0.0f);
  for (int m = 0; m < kMels; ++m) {
    const double low = edges[static_cast<std::size_t>(m)];
    const double centre = edges[static_cast<std::size_t>(m) + 1];
    const double high = edges[static_cast<std::size_t>(m) + 2];
    const double area = 2.0 / (high - low);
    for (int bin = 0; bin < kFftBins; ++bin) {
      const double hertz = bin * (kSampleRate / 2.0) / (kFftBins - 1);
      const double rising = (hertz - low) / (centre - low);
      const double falling = (high - hertz) / (high - centre);
      const double weight = std::max(0.0, std::min(rising, falling)) * area;
      filters[static_cast<std::size_t>(m) * kFftBins + static_cast<std::size_t>(bin)] = static_cast<float>(weight);
    }
  }
  return filters;
}

/// A made-up word piece, as a tokenizer's text tokens look: most start with a
/// space, some with a capital, some end in punctuation. Only whole UTF-8
/// characters, except that the multilingual vocabulary also holds single
/// bytes of multi-byte characters, as byte-level tokenizers do, so that its
/// output can split a character between tokens.
std::string wordPiece(Random& random, bool multilingual) {
  static const char* const syllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "ti",  "vo",  "ber",
                                          "dan", "gil", "hor", "jes", "mon", "pra", "stu", "wen", "yal"};
  static const char* const foreign[] = {"é", "ü", "ñ", "ø", "ж", "λ", "日", "語", "ß"};
  if (multilingual && random.below(40) == 0) {
    // A lone lead or continuation byte.
    return std::string(1, static_cast<char>(0x80 + random.below(0x40) + (random.below(2) ? 0x40 : 0)));
  }
  std::string piece = random.below(10) < 7 ? " " : "";
  const std::size_t count = 1 + random.below(3);
  for (std::size_t i = 0; i < count; ++i) {
    if (multilingual && random.below(8) == 0) {
      piece += foreign[random.below(std::size(foreign))];
    } else {
      piece += syllables[random.below(std::size(syllables))];
    }
  }
  if (piece.size() > 1 && piece[0] == ' ' && random.below(6) == 0 && piece[1] >= 'a' && piece[1] <= 'z') {
    piece[1] = static_cast<char>(piece[1] - 'a' + 'A');
  }
  if (random.below(10) == 0) piece += ",.?!"[random.below(4)];
  return piece;
}

std::vector<float> randomValues(Random& random, std::size_t count, double scale) {
  std::vector<float> values(count);
  for (float& value : values) value = random.symmetric(scale);
  return values;
}

/// Layer-norm gains: around one.
std::vector<float> gains(Random& random, int count) {
  std::vector<float> values(static_cast<std::size_t>(count));
  for (float& value : values) value = 1.0f + random.symmetric(0.1);
  return values;
}

/// The encoder's sinusoidal position embedding, as the trained models have.
std::vector<float> sinusoids(int positions, int width) {
  std::vector<float> values(static_cast<std::size_t>(positions) * static_cast<std::size_t>(width));
  const int half = width / 2;
  const double step = std::log(10000.0) / (half - 1);
  for (int p = 0; p < positions; ++p) {
    for (int i = 0; i < half; ++i) {
      const double angle = p * std::exp(-step * i);
      values[static_cast<std::size_t>(p) * width + i] = static_cast<float>(std::sin(angle));
      values[static_cast<std::size_t>(p) * width + half + i] = static_cast<float>(std::cos(angle));
    }
  }
  return values;
}

void writeBlock(ModelWriter& out, Random& random, const std::string& prefix, int n, bool cross) {
  const double scale = 1.0 / std::sqrt(static_cast<double>(n));
  const auto sz = static_cast<std::size_t>(n);
  const auto attention = [&](const std::string& name, double sharpness, double strength) {
    out.tensor(name + "_ln.weight", {n}, kFloat32, gains(random, n));
    out.tensor(name + "_ln.bias", {n}, kFloat32, randomValues(random, sz, 0.02));
    out.tensor(name + ".query.weight", {n, n}, kFloat16, randomValues(random, sz * sz, scale));
    out.tensor(name + ".query.bias", {n}, kFloat32, randomValues(random, sz, 0.02));
    out.tensor(name + ".key.weight", {n, n}, kFloat16, randomValues(random, sz * sz, scale * sharpness));
    out.tensor(name + ".value.weight", {n, n}, kFloat16, randomValues(random, sz * sz, scale));
    out.tensor(name + ".value.bias", {n}, kFloat32, randomValues(random, sz, 0.02));
    out.tensor(name + ".out.weight", {n, n}, kFloat16, randomValues(random, sz * sz, scale * strength));
    out.tensor(name + ".out.bias", {n}, kFloat32, randomValues(random, sz, 0.02));
  };
  attention(prefix + "attn", 1, 1);
  // What the decoder hears of the audio: with weights this small, attention
  // spreads evenly over the window's 1500 positions, so the average it takes
  // is nearly the same for any audio, and so would be the text. Sharper and
  // stronger, it picks out a few positions and the text follows the audio.
  if (cross) attention(prefix + "cross_attn", kCrossSharpness, kCrossStrength);
  out.tensor(prefix + "mlp_ln.weight", {n}, kFloat32, gains(random, n));
  out.tensor(prefix + "mlp_ln.bias", {n}, kFloat32, randomValues(random, sz, 0.02));
  out.tensor(prefix + "mlp.0.weight", {n, 4 * n}, kFloat16, randomValues(random, sz * sz * 4, scale));
  out.tensor(prefix + "mlp.0.bias", {4 * n}, kFloat32, randomValues(random, sz * 4, 0.02));
  out.tensor(prefix + "mlp.2.weight", {4 * n, n}, kFloat16, randomValues(random, sz * sz * 4, scale / 2));
  out.tensor(prefix + "mlp.2.bias", {n}, kFloat32, randomValues(random, sz, 0.02));
}

bool writeModel(const std::filesystem::path& path, const Shape& shape, bool multilingual, std::uint64_t seed,
                int tokensPerWindow) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  ModelWriter out(file);
  Random random(seed);
  const int n = shape.state;
  const auto sz = static_cast<std::size_t>(n);
  const int vocabulary = multilingual ? kMultilingualVocabulary : kEnglishVocabulary;

  out.integer(static_cast<std::int32_t>(kMagic));
  for (const int value : {vocabulary, kAudioContext, n, shape.heads, shape.layers, kTextContext, n, shape.heads,
                          shape.layers, kMels, kFloat16}) {
    out.integer(value);
  }
  out.integer(kMels);
  out.integer(kFftBins);
  for (const float value : melFilters()) out.real(value);

  const int textTokens = multilingual ? kMultilingualTextTokens : kEnglishTextTokens;
  out.integer(textTokens);
  for (int id = 0; id < textTokens; ++id) {
    // The blank (a lone space) is where byte-level tokenizers put it: the
    // decoder is kept from starting a segment with it.
    const std::string piece = id == 220 ? " " : wordPiece(random, multilingual);
    out.integer(static_cast<std::int32_t>(piece.size()));
    out.bytes(piece);
  }

  const double scale = 1.0 / std::sqrt(static_cast<double>(n));
  out.tensor("encoder.positional_embedding", {n, kAudioContext}, kFloat32, sinusoids(kAudioContext, n));
  out.tensor("encoder.conv1.weight", {3, kMels, n}, kFloat16,
             randomValues(random, 3 * kMels * sz, 1.0 / std::sqrt(3.0 * kMels)));
  out.tensor("encoder.conv1.bias", {1, n}, kFloat32, randomValues(random, sz, 0.02));
  out.tensor("encoder.conv2.weight", {3, n, n}, kFloat16, randomValues(random, 3 * sz * sz, scale / std::sqrt(3.0)));
  out.tensor("encoder.conv2.bias", {1, n}, kFloat32, randomValues(random, sz, 0.02));
  for (int layer = 0; layer < shape.layers; ++layer) {
    writeBlock(out, random, "encoder.blocks." + std::to_string(layer) + ".", n, false);
  }
  out.tensor("encoder.ln_post.weight", {n}, kFloat32, gains(random, n));
  out.tensor("encoder.ln_post.bias", {n}, kFloat32, randomValues(random, sz, 0.02));

  // Each position a different input, so the text does not settle into
  // repeating one token.
  std::vector<float> positions = randomValues(random, kTextContext * sz, kPositionScale);
  const std::vector<float> tokens = randomValues(random, static_cast<std::size_t>(vocabulary) * sz, 0.5);
  if (tokensPerWindow > 0) {
    // From that position on, the residual stream is dominated by the
    // end-of-text token's own embedding (the output layer shares it), so
    // its logit stands far above every other.
    const std::size_t endOfText = multilingual ? kMultilingualTextTokens : kEnglishTextTokens;
    for (std::size_t position = static_cast<std::size_t>(tokensPerWindow); position < kTextContext; ++position) {
      for (std::size_t i = 0; i < sz; ++i) positions[position * sz + i] = 50.0f * tokens[endOfText * sz + i];
    }
  }
  out.tensor("decoder.positional_embedding", {n, kTextContext}, kFloat32, positions);
  out.tensor("decoder.token_embedding.weight", {n, vocabulary}, kFloat16, tokens);
  for (int layer = 0; layer < shape.layers; ++layer) {
    writeBlock(out, random, "decoder.blocks." + std::to_string(layer) + ".", n, true);
  }
  out.tensor("decoder.ln.weight", {n}, kFloat32, gains(random, n));
  out.tensor("decoder.ln.bias", {n}, kFloat32, randomValues(random, sz, 0.02));
  file.close();
  return static_cast<bool>(file);
}

int usage() {
  std::fputs(
      "usage: whisper_model_generator --shape mini|tiny|base|small --languages en|multi [--seed N]"
      " [--tokens-per-window N] OUTPUT\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Shape* shape = nullptr;
  int multilingual = -1;
  std::uint64_t seed = 1;
  int tokensPerWindow = 90;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--shape" && hasValue) {
      const std::string_view name = argv[++i];
      for (const Shape& candidate : kShapes) {
        if (name == candidate.name) shape = &candidate;
      }
    } else if (argument == "--languages" && hasValue) {
      const std::string_view name = argv[++i];
      multilingual = name == "multi" ? 1 : name == "en" ? 0 : -1;
    } else if (argument == "--seed" && hasValue) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (argument == "--tokens-per-window" && hasValue) {
      tokensPerWindow = std::atoi(argv[++i]);
    } else if (!argument.starts_with("--") && output.empty()) {
      output = argument;
    } else {
      return usage();
    }
  }
  if (shape == nullptr || multilingual < 0 || output.empty()) return usage();

  // Written beside the target and renamed, so that a build interrupted
  // half-way never leaves a truncated model under the final name.
  const std::filesystem::path target(output);
  std::filesystem::path partial = target;
  partial += ".partial";
  if (!writeModel(partial, *shape, multilingual == 1, seed, tokensPerWindow)) {
    std::fprintf(stderr, "whisper_model_generator: cannot write %s\n", partial.c_str());
    std::filesystem::remove(partial);
    return 1;
  }
  std::error_code error;
  std::filesystem::rename(partial, target, error);
  if (error) {
    std::fprintf(stderr, "whisper_model_generator: cannot rename to %s: %s\n", target.c_str(), error.message().c_str());
    return 1;
  }
  return 0;
}
