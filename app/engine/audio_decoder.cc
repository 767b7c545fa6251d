#include "app/engine/audio_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "audio/audio_formats.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"

namespace bramble::app {
namespace {

// Bytes the demuxer may read past the last audio packet without finding the
// next one before the rest of the file counts as not audio, and bytes it may
// read to open the file at all. Some demuxers search what follows the audio a
// few bytes at a time (gigabytes of zeros after a WAV's data would take many
// minutes); real containers put far less than this between two packets or
// before the first.
constexpr std::int64_t kMaximumGapBytes = 8 << 20;
constexpr std::int64_t kMaximumHeaderBytes = 64 << 20;

constexpr int kInputBufferBytes = 64 << 10;

std::string ffmpegError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

TaskFailure decodeFailure(const std::string& detail) {
  return TaskFailure{failure_code::kAudioDecodeFailed, oneLine(detail)};
}

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct InputFreer {
  void operator()(AVIOContext* context) const {
    if (context != nullptr) av_freep(static_cast<void*>(&context->buffer));  // takes the pointer's address
    avio_context_free(&context);
  }
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ResamplerFreer {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

/// The file as the demuxer sees it: reads and seeks on the one descriptor
/// that was checked to be a regular file, within a budget of bytes that the
/// decode loop renews at every audio packet.
struct InputFile {
  UniqueFd fd;
  std::int64_t size = 0;
  std::int64_t budget = kMaximumHeaderBytes;
  std::int64_t used = 0;

  void renew(std::int64_t bytes) {
    budget = bytes;
    used = 0;
  }

  static int read(void* opaque, std::uint8_t* buffer, int size) {
    auto& input = *static_cast<InputFile*>(opaque);
    const std::int64_t left = input.budget - input.used;
    if (left <= 0) return AVERROR_EOF;
    ssize_t got;
    do {
      got = ::read(input.fd.get(), buffer, static_cast<std::size_t>(std::min<std::int64_t>(size, left)));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    input.used += got;
    return static_cast<int>(got);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto& input = *static_cast<InputFile*>(opaque);
    // Asked for again and again while some demuxers walk a file's chunks:
    // the size found when the file was opened.
    if ((whence & AVSEEK_SIZE) != 0) return input.size;
    const off_t at = ::lseek(input.fd.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
  }
};

/// Converts decoded frames to the recogniser's form and appends them.
class Resampler {
 public:
  [[nodiscard]] TaskResult<void> open(const AVCodecContext& codec, int sampleRate) {
    AVChannelLayout input{};
    const int channels = codec.ch_layout.nb_channels > 0 ? codec.ch_layout.nb_channels : 1;
    if (codec.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || codec.ch_layout.nb_channels <= 0) {
      // Some decoders give only a channel count; assume the usual layout.
      av_channel_layout_default(&input, channels);
    } else if (av_channel_layout_copy(&input, &codec.ch_layout) < 0) {
      return std::unexpected(decodeFailure("cannot read the channel layout"));
    }
    // Speaker layouts are mixed down with their usual weights. A count that
    // has no usual layout (9, 33, ... channels), or channels the mixer does
    // not place, become the plain mean of the channels.
    int status = AVERROR(EINVAL);
    if (input.order == AV_CHANNEL_ORDER_NATIVE) status = setUp(codec, input, sampleRate, false);
    if (status < 0) status = setUp(codec, input, sampleRate, true);
    av_channel_layout_uninit(&input);
    if (status < 0) return std::unexpected(decodeFailure("cannot set up resampling: " + ffmpegError(status)));
    return {};
  }

  /// Appends `frame` (or, with none, what the resampler still holds).
  [[nodiscard]] bool convert(const AVFrame* frame, std::vector<std::int16_t>& out) {
    const int inputSamples = frame ? frame->nb_samples : 0;
    const int room = swr_get_out_samples(context_.get(), inputSamples);
    if (room < 0) return false;
    if (room == 0) return true;
    const std::size_t before = out.size();
    out.resize(before + static_cast<std::size_t>(room));
    auto* target = reinterpret_cast<std::uint8_t*>(out.data() + before);
    const int written =
        swr_convert(context_.get(), &target, room,
                    frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, inputSamples);
    if (written < 0) {
      out.resize(before);
      return false;
    }
    out.resize(before + static_cast<std::size_t>(written));
    return true;
  }

 private:
  /// Makes the resampler from `input` to mono; with `average`, every channel
  /// weighs the same.
  int setUp(const AVCodecContext& codec, AVChannelLayout& input, int sampleRate, bool average) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int status = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, sampleRate, &input, codec.sample_fmt,
                                     codec.sample_rate, 0, nullptr);
    context_.reset(raw);
    if (status < 0) return status;
    if (!context_) return AVERROR(ENOMEM);
    if (average) {
      const std::vector<double> weights(static_cast<std::size_t>(input.nb_channels), 1.0 / input.nb_channels);
      status = swr_set_matrix(context_.get(), weights.data(), input.nb_channels);
      if (status < 0) return status;
    }
    return swr_init(context_.get());
  }

  std::unique_ptr<SwrContext, ResamplerFreer> context_;
};

/// Opens `path` for reading without waiting on it (a FIFO would block an
/// ordinary open until a writer comes) and keeps it only if it is a regular
/// file.
TaskResult<UniqueFd> openRegularFile(const std::string& path, std::int64_t& size) {
  // The system reads a name up to its first NUL: a path holding one would
  // open some other file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(decodeFailure("the audio path " + path + " holds a NUL character; it names no file."));
  }
  auto opened = bramble::openRegularFile(path);
  if (!opened) {
    const RegularFileRefusal& refusal = opened.error();
    if (refusal.step == RegularFileRefusal::Step::notRegular) {
      return std::unexpected(decodeFailure(path + " is not a regular file."));
    }
    if (refusal.step == RegularFileRefusal::Step::open && (refusal.error == ENOENT || refusal.error == ENOTDIR)) {
      return std::unexpected(
          TaskFailure{failure_code::kAudioMissing, oneLine("The audio file " + path + " no longer exists.")});
    }
    return std::unexpected(decodeFailure("cannot read " + path + ": " + std::strerror(refusal.error)));
  }
  size = opened->status.st_size;
  return std::move(opened->fd);
}

}  // namespace

struct AudioReader::State {
  std::string path;
  InputFile input;
  std::unique_ptr<AVIOContext, InputFreer> io;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecFreer> decoder;
  Resampler resampler;
  std::unique_ptr<AVPacket, PacketFreer> packet;
  std::unique_ptr<AVFrame, FrameFreer> frame;
  int stream = -1;
  long decodedFrames = 0;
  int lastError = 0;
  bool ended = false;

  /// Opens the container through the descriptor, with the allowed demuxers
  /// only, and reads its stream layout.
  [[nodiscard]] TaskResult<void> openInput() {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kInputBufferBytes));
    if (buffer == nullptr) return std::unexpected(decodeFailure("out of memory"));
    io.reset(avio_alloc_context(buffer, kInputBufferBytes, 0, &input, &InputFile::read, nullptr, &InputFile::seek));
    if (!io) {
      av_free(buffer);
      return std::unexpected(decodeFailure("out of memory"));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return std::unexpected(decodeFailure("out of memory"));
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    // The same containers as the tool's check at enqueue.
    av_dict_set(&options, "format_whitelist", audio_formats::kFormatWhitelist, 0);
    // Everything is read through the descriptor: no demuxer may open a
    // further input by name, whatever the protocol.
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    // The name serves only the format guess; nothing is opened by it. On
    // failure the library frees the context itself and leaves it null.
    const int opened = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return std::unexpected(decodeFailure("cannot open " + path + " as audio: " + ffmpegError(opened)));
    format.reset(raw);
    // A format guessed from the file name or from thin evidence would turn
    // arbitrary bytes into noise to transcribe; real audio of every allowed
    // format is recognised with far more certainty.
    if (format->probe_score < AVPROBE_SCORE_RETRY) {
      return std::unexpected(decodeFailure(path + " is not in a recognised audio format."));
    }
    if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0) {
      return std::unexpected(decodeFailure("cannot read the streams of " + path + ": " + ffmpegError(found)));
    }
    input.renew(kMaximumGapBytes);
    return {};
  }

  /// Sets up the decoder of the first audio stream and the resampler after it.
  [[nodiscard]] TaskResult<void> openDecoder(int sampleRate) {
    // The same codecs and sane values as the tool's check at enqueue.
    stream = audio_formats::chooseAudioStream(*format);
    const AVCodec* codec = stream < 0 ? nullptr : avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    if (codec == nullptr) {
      return std::unexpected(decodeFailure(path + " holds no audio stream that can be decoded."));
    }
    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder) return std::unexpected(decodeFailure("out of memory"));
    if (const int copied = avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar);
        copied < 0) {
      return std::unexpected(decodeFailure("cannot set up the decoder: " + ffmpegError(copied)));
    }
    if (const int ready = avcodec_open2(decoder.get(), codec, nullptr); ready < 0) {
      return std::unexpected(
          decodeFailure("cannot open the " + std::string(codec->name) + " decoder: " + ffmpegError(ready)));
    }
    if (decoder->sample_rate <= 0) return std::unexpected(decodeFailure(path + " declares no sample rate."));
    if (auto ready = resampler.open(*decoder, sampleRate); !ready) return ready;
    packet.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    if (!packet || !frame) return std::unexpected(decodeFailure("out of memory"));
    return {};
  }

  /// Takes every frame the decoder has ready. A damaged packet costs only
  /// its own samples, as in any player; only audio with nothing decodable
  /// fails.
  [[nodiscard]] bool drain(std::vector<std::int16_t>& out) {
    for (;;) {
      const int received = avcodec_receive_frame(decoder.get(), frame.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
      if (received < 0) {
        lastError = received;
        return true;
      }
      ++decodedFrames;
      const bool converted = resampler.convert(frame.get(), out);
      av_frame_unref(frame.get());
      if (!converted) return false;
    }
  }

  /// One step of the decode loop: the next packet of the audio stream, or the
  /// decoder's and resampler's remains at the end.
  [[nodiscard]] TaskResult<bool> step(std::vector<std::int16_t>& out) {
    if (ended) return false;
    for (;;) {
      const int read = av_read_frame(format.get(), packet.get());
      if (read < 0) {
        if (read != AVERROR_EOF) lastError = read;
        break;
      }
      if (packet->stream_index != stream) {
        av_packet_unref(packet.get());
        continue;
      }
      input.renew(kMaximumGapBytes);
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) lastError = sent;
      if (!drain(out)) return std::unexpected(decodeFailure("cannot resample the audio of " + path));
      return true;
    }
    ended = true;
    avcodec_send_packet(decoder.get(), nullptr);
    if (!drain(out) || !resampler.convert(nullptr, out)) {
      return std::unexpected(decodeFailure("cannot resample the audio of " + path));
    }
    if (decodedFrames == 0) {
      std::string detail = "no audio could be decoded from " + path;
      if (lastError != 0) detail += ": " + ffmpegError(lastError);
      return std::unexpected(decodeFailure(detail));
    }
    return false;
  }
};

AudioReader::AudioReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

AudioReader::~AudioReader() = default;

TaskResult<std::unique_ptr<AudioReader>> AudioReader::open(const std::string& path, int sampleRate) {
  std::int64_t size = 0;
  auto fd = openRegularFile(path, size);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto state = std::make_unique<State>();
  state->input.size = size;
  state->path = path;
  state->input.fd = std::move(*fd);
  if (auto opened = state->openInput(); !opened) return std::unexpected(std::move(opened.error()));
  if (auto opened = state->openDecoder(sampleRate); !opened) return std::unexpected(std::move(opened.error()));
  return std::unique_ptr<AudioReader>(new AudioReader(std::move(state)));
}

double AudioReader::declaredSeconds() const {
  const AVFormatContext& format = *state_->format;
  if (format.duration > 0) return static_cast<double>(format.duration) / AV_TIME_BASE;
  const AVStream& stream = *format.streams[state_->stream];
  if (stream.duration > 0 && stream.time_base.den > 0)
    return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  return 0;
}

TaskResult<bool> AudioReader::read(std::vector<std::int16_t>& samples) { return state_->step(samples); }

TaskResult<DecodedAudio> decodeAudioFile(const std::string& path, int sampleRate) {
  auto reader = AudioReader::open(path, sampleRate);
  if (!reader) return std::unexpected(std::move(reader.error()));
  DecodedAudio audio{{}, sampleRate};
  for (;;) {
    auto more = (*reader)->read(audio.samples);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return audio;
  }
}

}  // namespace bramble::app
