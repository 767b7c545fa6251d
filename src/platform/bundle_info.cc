/*
 * Looks up one string in a property list through a library loaded at run time. Bytes, read from a
 * bundle or handed in by the caller, are parsed into a tree, the key is looked up in its top
 * dictionary, and the text is copied out. Each failing step ends in none, so callers cannot tell
 * the causes apart.
 */
#include "platform/bundle_info.h"

#include <plist/plist.h>

#include <cstdint>
#include <memory>

#include "base/dynamic_library.h"
#include "base/file_path.h"
#include "platform/small_file.h"

namespace bramble {
namespace {

struct PlistLibrary {
  decltype(&::plist_from_memory) fromMemory = nullptr;
  decltype(&::plist_free) free = nullptr;
  decltype(&::plist_get_node_type) nodeType = nullptr;
  decltype(&::plist_dict_get_item) dictItem = nullptr;
  decltype(&::plist_get_string_ptr) stringPointer = nullptr;
  bool usable = false;
};

PlistLibrary loadPlistLibrary() {
  // Static because the pointers bound below lead into this library and are used long after the
  // call returns.
  static const DynamicLibrary library("libplist-2.0.so.3");
  PlistLibrary plist;
  // Binding stops at the first missing symbol, leaving later pointers null; call through the table
  // only when `usable` is true.
  plist.usable = library.bind(plist.fromMemory, "plist_from_memory") && library.bind(plist.free, "plist_free") &&
                 library.bind(plist.nodeType, "plist_get_node_type") &&
                 library.bind(plist.dictItem, "plist_dict_get_item") &&
                 library.bind(plist.stringPointer, "plist_get_string_ptr");
  return plist;
}

const PlistLibrary& plistLibrary() {
  static const PlistLibrary plist = loadPlistLibrary();
  return plist;
}

}  // namespace

std::optional<std::string> propertyListString(std::string_view bytes, const char* key) {
  // Checked before the cast below: 4294967296 bytes would wrap to a length of 0.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  const PlistLibrary& plist = plistLibrary();
  if (!plist.usable) return std::nullopt;

  plist_t root = nullptr;
  plist.fromMemory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  const auto freeRoot = [&plist](plist_t node) { plist.free(node); };
  // Frees the whole tree on every return; a null root is skipped by `unique_ptr`.
  const std::unique_ptr<void, decltype(freeRoot)> owner(root, freeRoot);
  if (root == nullptr || plist.nodeType(root) != PLIST_DICT) return std::nullopt;

  const plist_t item = plist.dictItem(root, key);
  if (item == nullptr || plist.nodeType(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist.stringPointer(item, &length);
  if (text == nullptr) return std::nullopt;
  // Copied because `text` points into the tree that `owner` frees on return.
  return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::string> bundleInfoString(const std::string& bundlePath, const char* key) {
  const auto bytes = readSmallFile(path::appendComponent(bundlePath, "Contents/Info.plist"), kInfoPlistSizeLimit);
  if (!bytes) return std::nullopt;
  return propertyListString(*bytes, key);
}

}  // namespace bramble
