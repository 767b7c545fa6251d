#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramble::testing {

/// Property lists as a bundle's Info.plist holds them, for the tests of
/// what reads one: keys with string values, in XML or in the binary form.
using PlistEntries = std::vector<std::pair<std::string, std::string>>;

inline std::string xmlPlist(const PlistEntries& entries, std::string_view extra = "") {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) {
    xml += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
  }
  xml += extra;
  xml += "</dict>\n</plist>\n";
  return xml;
}

inline void appendBigEndian(std::string& bytes, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    bytes += static_cast<char>((value >> shift) & 0xFF);
  }
}

/// A binary property list ("bplist00") with one dictionary of ASCII strings,
/// assembled byte by byte: fewer than 15 entries, strings under 256 bytes.
inline std::string binaryPlist(const PlistEntries& entries) {
  const auto count = entries.size();
  std::vector<std::string> objects;
  objects.push_back(std::string(1, static_cast<char>(0xD0 | count)));
  for (std::size_t index = 1; index <= count; ++index) objects.back() += static_cast<char>(index);
  for (std::size_t index = 1; index <= count; ++index) {
    objects.back() += static_cast<char>(count + index);
  }
  const auto asciiString = [](const std::string& text) {
    std::string object;
    if (text.size() < 15) {
      object += static_cast<char>(0x50 | text.size());
    } else {
      object += static_cast<char>(0x5F);
      object += static_cast<char>(0x10);
      object += static_cast<char>(text.size());
    }
    return object + text;
  };
  for (const auto& entry : entries) objects.push_back(asciiString(entry.first));
  for (const auto& entry : entries) objects.push_back(asciiString(entry.second));

  std::string bytes = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(bytes.size());
    bytes += object;
  }
  const std::uint64_t offsetTable = bytes.size();
  for (const std::uint64_t offset : offsets) appendBigEndian(bytes, offset, 2);
  bytes.append(6, '\0');
  bytes += static_cast<char>(2);  // width of an offset
  bytes += static_cast<char>(1);  // width of an object reference
  appendBigEndian(bytes, objects.size(), 8);
  appendBigEndian(bytes, 0, 8);  // the dictionary is the top object
  appendBigEndian(bytes, offsetTable, 8);
  return bytes;
}

}  // namespace bramble::testing
