/*
 * Judges whether the container, or one directory in it, may be used, and answers with a reason
 * text or with none. Both functions find the path through the container lookup, ask the file
 * system once what stands there and decide from that single answer. They neither make nor change
 * anything.
 */
#include "store/container_check.h"

#include "base/file_path.h"
#include "store/container.h"

namespace bramble {

std::optional<std::string> containerDirectoryRefusal(StoreSystem store, std::string_view name) {
  auto container = appGroupContainerURL(store);
  if (!container) return container.error().description;
  const std::string directory = path::appendComponent(*container, name);
  auto entry = store.files.describeEntry(directory);
  if (!entry) return entry.error().description;
  // The outer result carries a failed lookup, the inner optional tells whether an entry exists at
  // all.
  if (!*entry) return std::nullopt;
  const std::string what = std::string(name) + " in the container " + *container;
  if ((*entry)->symbolicLink) return what + " is a symbolic link; the worker does not follow it.";
  if (!(*entry)->sameUser) return what + " belongs to another user.";
  return std::nullopt;
}

std::optional<std::string> containerRefusal(StoreSystem store) {
  auto container = appGroupContainerURL(store);
  if (!container) return std::nullopt;
  auto entry = store.files.describeEntry(*container);
  if (!entry) return entry.error().description;
  if (!*entry) return std::nullopt;
  if (!(*entry)->sameUser) return "The container " + *container + " belongs to another user.";
  // A link passes here, unlike in `containerDirectoryRefusal`.
  if (!(*entry)->directory && !(*entry)->symbolicLink) return "The container " + *container + " is not a directory.";
  return std::nullopt;
}

}  // namespace bramble
