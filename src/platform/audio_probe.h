#pragma once

#include <string>

/// The two stages of the audio check. Both read headers only, so their cost
/// does not grow with the length of the audio; both load their library on
/// first use (a stage whose library cannot be loaded answers false) and keep
/// the library's diagnostics off standard error. `path` names a regular file.
namespace bramble::audio_probe {

/// The fast stage: the tag library's parser, chosen by the file's extension,
/// finds audio properties with a sample rate and a channel count. Covers the
/// common formats (WAV, AIFF, MP3, MP4 audio, FLAC, Ogg) at a small fraction
/// of the decoder library's load time.
bool tagLibFindsAudio(const std::string& path);

/// The authoritative stage: the decoder library opens the file as one of the
/// audio container formats, without following references to other files or
/// URLs (playlists, concat scripts are refused), and one of its streams is
/// audio with a decoder available. The format must be recognised by the
/// content, not by the file name alone.
bool decoderOpensAudio(const std::string& path);

}  // namespace bramble::audio_probe
