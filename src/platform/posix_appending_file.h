#pragma once

#include <string>

#include "base/unique_fd.h"
#include "platform/platform_services.h"

namespace bramble {

/// A file open for appending on Linux (see
/// `PlatformServices::openForAppending`); the crash report writes to its
/// descriptor.
class PosixAppendingFile final : public AppendingFile {
 public:
  PosixAppendingFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  void append(std::string_view bytes) override;
  std::optional<std::uint64_t> size() override;
  bool stillAtPath() override;
  void redirect(const std::vector<int>& descriptors) override;

  int descriptor() const { return fd_.get(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace bramble
