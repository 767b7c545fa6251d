#pragma once

#include <cstdint>
#include <string>

/// The authoritative stage of the audio check. Reads a bounded amount of the
/// file, whatever its length or content; loads the decoder library on first
/// use (when it cannot be loaded the answer is false) and keeps the library's
/// diagnostics off standard error. `path` names a regular file.
namespace bramble::audio_probe {

/// The most the check reads of one file. Container headers, the first packets
/// and the pieces some formats keep at the end (an Ogg stream's last page)
/// fit many times over; cover art and other tags inside a container count
/// against it, so pictures of many megabytes still pass. A declared ID3v2 tag
/// at the start is stepped over without being read, at any size.
inline constexpr std::uint64_t kAudioCheckReadLimit = 16 * 1024 * 1024;

/// The decoder library opens the file as one of the accepted audio container
/// formats, by its content and without following references to other files
/// or URLs, and it holds a stream the worker transcribes: an accepted codec
/// with a decoder available, a sane channel count and sample rate. The same
/// rule as the worker's decoder, so that an accepted task does not fail there
/// for a reason this check could have seen.
bool decoderOpensAudio(const std::string& path);

}  // namespace bramble::audio_probe
