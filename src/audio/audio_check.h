#pragma once

#include <string>

namespace bramble {

/// True when the file at `path` is a regular file that opens as audio that
/// can be decoded. Reads headers only; the cost does not grow with the
/// length of the audio.
bool audioFileOpensForReading(const std::string& path);

/// The tool's question whether an input opens as audio, behind a seam of its
/// own: the commands ask it here, so that their tests answer it without
/// recordings.
class AudioCheck {
 public:
  virtual ~AudioCheck() = default;

  /// See the function of the same name.
  virtual bool audioFileOpensForReading(const std::string& path) = 0;
};

/// The check on the files themselves, as `main` hands it to the commands.
class FileAudioCheck final : public AudioCheck {
 public:
  bool audioFileOpensForReading(const std::string& path) override;
};

}  // namespace bramble
