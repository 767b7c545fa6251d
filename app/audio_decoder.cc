/*
 * Turns a local audio file into 16 kHz mono 16-bit samples through the FFmpeg libraries. Data runs
 * from demuxer to decoder to resampler, one packet at a time, and the samples gather in one
 * growing vector. The stages are set up in that order because each needs what the one before found
 * out: the stream, then its parameters, then the decoder's sample format. At the end the decoder
 * is flushed first and the resampler second. The long-lived FFmpeg objects sit in unique_ptrs, so
 * an early return releases whatever exists by then.
 */
#include "app/audio_decoder.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace bramble::app {
namespace {

// The demuxers of the audio containers the tool accepts at enqueue time.
// Playlist, concat and image-sequence demuxers are left out on purpose: they
// open further files named inside the input.
constexpr const char* kFormatWhitelist = "wav,w64,aiff,caf,mp3,mov,flac,ogg,matroska,aac";

std::string ffmpegError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Every failure but a missing file gets this one code, so only the detail text tells the causes
// apart.
TaskFailure decodeFailure(std::string detail) {
  return TaskFailure{failure_code::kAudioDecodeFailed, oneLine(detail)};
}

// FFmpeg's free functions take the address of a pointer and null it. Here that is the deleter's
// own parameter, which is why these wrappers are needed instead of the functions themselves.
struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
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

/// Converts decoded frames to the recogniser's form and appends them.
class Resampler {
 public:
  // Call this once, after avcodec_open2 and before any convert: the input side is fixed from the
  // opened decoder's layout, sample format and rate.
  [[nodiscard]] TaskResult<void> open(const AVCodecContext& codec) {
    AVChannelLayout input{};
    // Two channels of unknown order become stereo, and a count of zero becomes mono.
    if (codec.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || codec.ch_layout.nb_channels <= 0) {
      // Some decoders give only a channel count; assume the usual layout.
      av_channel_layout_default(&input, codec.ch_layout.nb_channels > 0 ? codec.ch_layout.nb_channels : 1);
    } else if (av_channel_layout_copy(&input, &codec.ch_layout) < 0) {
      return std::unexpected(decodeFailure("cannot read the channel layout"));
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    const int made = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, kRecognitionSampleRate, &input,
                                         codec.sample_fmt, codec.sample_rate, 0, nullptr);
    // The resampler holds its own copy of the layout, so this one is released before the checks
    // below can return.
    av_channel_layout_uninit(&input);
    context_.reset(raw);
    if (made < 0 || !context_) return std::unexpected(decodeFailure("cannot set up resampling: " + ffmpegError(made)));
    if (const int status = swr_init(context_.get()); status < 0) {
      return std::unexpected(decodeFailure("cannot set up resampling: " + ffmpegError(status)));
    }
    return {};
  }

  /// Appends `frame` (or, with none, what the resampler still holds).
  [[nodiscard]] bool convert(const AVFrame* frame, std::vector<std::int16_t>& out) {
    const int inputSamples = frame ? frame->nb_samples : 0;
    // An upper bound that includes input still buffered from earlier frames, so the real count is
    // often smaller.
    const int room = swr_get_out_samples(context_.get(), inputSamples);
    if (room < 0) return false;
    if (room == 0) return true;
    // The vector grows to the bound and is then cut to what was written: with 1000 samples held,
    // room for 350 and 341 written, the size goes to 1350 and back to 1341. A failed conversion
    // restores the 1000.
    const std::size_t before = out.size();
    out.resize(before + static_cast<std::size_t>(room));
    auto* target = reinterpret_cast<std::uint8_t*>(out.data() + before);
    const int written = swr_convert(context_.get(), &target, room,
                                    frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                                    inputSamples);
    if (written < 0) {
      out.resize(before);
      return false;
    }
    out.resize(before + static_cast<std::size_t>(written));
    return true;
  }

 private:
  std::unique_ptr<SwrContext, ResamplerFreer> context_;
};

}  // namespace

TaskResult<DecodedAudio> decodeAudioFile(const std::string& path) {
  struct stat status {};
  // Checked before FFmpeg sees the path so that a missing file gets its own failure code. ENOTDIR
  // means that a parent in the path is no directory, so nothing can be there either.
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::unexpected(TaskFailure{failure_code::kAudioMissing, oneLine("The audio file " + path + " no longer exists.")});
    }
    return std::unexpected(decodeFailure("cannot read " + path + ": " + ffmpegError(AVERROR(errno))));
  }
  // A pipe or device could block or never end.
  if (!S_ISREG(status.st_mode)) return std::unexpected(decodeFailure(path + " is not a regular file."));

  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
  // The explicit protocol keeps a ':' in the path from naming another one.
  const std::string url = "file:" + path;
  AVFormatContext* rawFormat = nullptr;
  // On failure the library frees the context itself and leaves it null.
  const int opened = avformat_open_input(&rawFormat, url.c_str(), nullptr, &options);
  // The open call leaves the options it did not use in the dictionary, so it must be freed on
  // success as well as on failure.
  av_dict_free(&options);
  if (opened < 0) {
    return std::unexpected(decodeFailure("cannot open " + path + " as audio: " + ffmpegError(opened)));
  }
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  // A format guessed from the file name or from thin evidence would turn
  // arbitrary bytes into noise to transcribe; real audio of every allowed
  // format is recognised with far more certainty.
  if (format->probe_score < AVPROBE_SCORE_RETRY) {
    return std::unexpected(decodeFailure(path + " is not in a recognised audio format."));
  }
  // Some formats carry no full header; this reads ahead into the data to fill in the codec
  // parameters used below.
  if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0) {
    return std::unexpected(decodeFailure("cannot read the streams of " + path + ": " + ffmpegError(found)));
  }

  const AVCodec* codec = nullptr;
  // Takes the audio stream FFmpeg ranks best, which need not be the first, and finds its decoder
  // in the same call.
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || codec == nullptr) {
    return std::unexpected(decodeFailure(path + " holds no audio stream that can be decoded."));
  }
  std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected(decodeFailure("out of memory"));
  if (const int copied = avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar); copied < 0) {
    return std::unexpected(decodeFailure("cannot set up the decoder: " + ffmpegError(copied)));
  }
  if (const int ready = avcodec_open2(decoder.get(), codec, nullptr); ready < 0) {
    return std::unexpected(decodeFailure("cannot open the " + std::string(codec->name) + " decoder: " + ffmpegError(ready)));
  }
  if (decoder->sample_rate <= 0) return std::unexpected(decodeFailure(path + " declares no sample rate."));

  Resampler resampler;
  if (auto ready = resampler.open(*decoder); !ready) return std::unexpected(std::move(ready.error()));

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(decodeFailure("out of memory"));

  DecodedAudio audio;
  long decodedFrames = 0;
  int lastError = 0;
  // Takes every frame the decoder has ready. A damaged packet costs only its
  // own samples, as in any player; only audio with nothing decodable fails.
  const auto drain = [&]() -> bool {
    for (;;) {
      // EAGAIN means the decoder wants another packet, EOF that it is fully flushed; both are
      // normal ends of a drain.
      const int received = avcodec_receive_frame(decoder.get(), frame.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
      // A decoding error is only remembered. Returning true lets the caller go on with the next
      // packet; false is kept for resampling failures, which end the whole decode.
      if (received < 0) {
        lastError = received;
        return true;
      }
      ++decodedFrames;
      const bool converted = resampler.convert(frame.get(), audio.samples);
      av_frame_unref(frame.get());
      if (!converted) return false;
    }
  };

  for (;;) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR_EOF) break;
    // A read error ends the loop but keeps what was decoded so far, so a file that breaks off
    // halfway still yields its first half.
    if (read < 0) {
      lastError = read;
      break;
    }
    // Packets of other streams, such as cover art or video, are skipped but still unreferenced
    // below.
    if (packet->stream_index == stream) {
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) lastError = sent;
      if (!drain()) return std::unexpected(decodeFailure("cannot resample the audio of " + path));
    }
    av_packet_unref(packet.get());
  }
  // A null packet tells the decoder that no input follows, so it hands out the frames it held
  // back. The resampler is flushed only after that, since those frames still pass through it.
  avcodec_send_packet(decoder.get(), nullptr);
  if (!drain() || !resampler.convert(nullptr, audio.samples)) {
    return std::unexpected(decodeFailure("cannot resample the audio of " + path));
  }

  // Errors alone do not fail the call: one decoded frame is enough, and lastError then goes
  // unreported.
  if (decodedFrames == 0) {
    std::string detail = "no audio could be decoded from " + path;
    if (lastError != 0) detail += ": " + ffmpegError(lastError);
    return std::unexpected(decodeFailure(detail));
  }
  return audio;
}

}  // namespace bramble::app
