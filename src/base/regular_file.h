#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>

#include "base/unique_fd.h"

namespace bramble {

/// A regular file opened for reading, and what the system told of it then.
struct OpenedRegularFile {
  UniqueFd fd;
  struct stat status {};
};

/// Why `openRegularFile` gave no file.
struct RegularFileRefusal {
  enum class Step {
    /// The open failed (`error`); a path holding a NUL fails here with
    /// EINVAL, since the system would read it only up to the NUL and open
    /// some other file.
    open,
    /// The opened file could not be described (`error`).
    status,
    /// The opened file is not a regular file; `directory` says whether it
    /// is a directory.
    notRegular,
  };
  Step step = Step::open;
  int error = 0;
  bool directory = false;
};

/// Opens the file at `path` for reading the one safe way: close-on-exec,
/// never becoming the controlling terminal, and without blocking (opening a
/// FIFO would otherwise wait for a writer, and some devices for a carrier),
/// then keeps it only when the opened descriptor is a regular file, judged
/// on the descriptor so that a name swapped after an earlier check cannot
/// slip another kind in. An interrupted open is retried.
std::expected<OpenedRegularFile, RegularFileRefusal> openRegularFile(const std::string& path);

}  // namespace bramble
