/*
 * Lets a test run the built tool as a real process against files made for that test alone. A
 * ToolTest owns a temporary home, and options() points HOME and the working directory at it, so
 * container() and tasksDirectory() name the places where the tool keeps its store. A test that
 * needs other settings should start from options() and change the copy; otherwise the tool would
 * work in the real home. silentWav and makeTestBundle supply the audio and the application that an
 * enqueue asks for.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process_runner.h"

namespace bramble::testing {

/// A second of 16-bit mono silence as a canonical WAV file.
inline std::string silentWav(std::uint32_t sampleRate = 16000) {
  // Two bytes a sample: 16000 samples make 32000 bytes.
  const std::uint32_t dataBytes = sampleRate * 2;
  std::string wav;
  const auto put32 = [&](std::uint32_t v) {
    // WAV numbers are little-endian, so the lowest byte goes first whatever the host's own order.
    for (int i = 0; i < 4; ++i) wav += static_cast<char>(v >> (8 * i));
  };
  const auto put16 = [&](std::uint16_t v) {
    wav += static_cast<char>(v);
    wav += static_cast<char>(v >> 8);
  };
  wav += "RIFF";
  // The size leaves out the first 8 bytes of the file: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36, so 32036 by default.
  put32(36 + dataBytes);
  wav += "WAVEfmt ";
  put32(16);
  put16(1);  // PCM
  put16(1);  // mono
  put32(sampleRate);
  put32(sampleRate * 2);
  put16(2);
  put16(16);
  wav += "data";
  put32(dataBytes);
  wav.append(dataBytes, '\0');
  return wav;
}

/// An application bundle at `at` with the identifier `identifier` whose
/// executable is the stand-in worker.
inline void makeTestBundle(const std::string& at, const std::string& identifier) {
  writeFile(at + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>CFBundleIdentifier</key><string>" +
                identifier +
                "</string>\n"
                "<key>CFBundleExecutable</key><string>Bramble</string>\n"
                "</dict></plist>\n");
  std::filesystem::create_directories(at + "/Contents/MacOS");
  std::filesystem::copy_file(BRAMBLE_TEST_WORKER, at + "/Contents/MacOS/Bramble",
                             std::filesystem::copy_options::overwrite_existing);
}

/// Runs the real tool with HOME in a fresh temporary directory.
class ToolTest : public ::testing::Test {
 protected:
  std::string container() const { return home.path() + "/Library/Group Containers/group.com.bramble.shared"; }
  std::string tasksDirectory() const { return container() + "/CLITasks"; }

  RunOptions options() const {
    RunOptions o;
    o.set["HOME"] = home.path();
    // A value set in the developer's shell would otherwise lead the tool to another bundle.
    o.unset.push_back("BRAMBLE_APP_PATH");
    o.workingDirectory = home.path();
    return o;
  }

  RunResult tool(std::vector<std::string> arguments, RunOptions o) const {
    arguments.insert(arguments.begin(), BRAMBLE_CLI_BINARY);
    return run(arguments, o);
  }
  RunResult tool(std::vector<std::string> arguments) const { return tool(std::move(arguments), options()); }

  TemporaryDirectory home;
};

}  // namespace bramble::testing
