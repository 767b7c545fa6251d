/*
 * Puts a file with the given bytes and permission bits on the real file system. A failed ASSERT
 * ends only this function, so the calling test runs on.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/process_runner.h"

namespace bramble::testing {

/// Writes `bytes` to `path` (making its parents), then sets `mode`.
inline void writeTestFile(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
  }
  // The umask can clear bits at creation; chmod sets `mode` regardless of it.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

}  // namespace bramble::testing
