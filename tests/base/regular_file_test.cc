#include "base/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bramble {
namespace {

// What the one hardened open keeps and what it refuses, each refusal with
// the step its callers turn into their own messages. A FIFO must be refused
// without the open waiting for a writer.
class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "regular-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/file") << "bytes";
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ::mkdir((dir_ + "/directory").c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(RegularFileTest, KeepsOnlyARegularFile) {
  using Step = RegularFileRefusal::Step;
  auto file = openRegularFile(dir_ + "/file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->status.st_size, 5);
  char byte = 0;
  EXPECT_EQ(::read(file->fd.get(), &byte, 1), 1);

  struct Case {
    std::string path;
    Step step;
    int error;
    bool directory;
  };
  for (const Case& c :
       {Case{dir_ + "/fifo", Step::notRegular, 0, false}, Case{dir_ + "/directory", Step::notRegular, 0, true},
        Case{dir_ + "/absent", Step::open, ENOENT, false},
        // Up to the NUL this names the regular file.
        Case{dir_ + "/file" + std::string("\0.txt", 5), Step::open, EINVAL, false}}) {
    auto refused = openRegularFile(c.path);
    ASSERT_FALSE(refused.has_value()) << c.path;
    EXPECT_EQ(refused.error().step, c.step) << c.path;
    EXPECT_EQ(refused.error().error, c.error) << c.path;
    EXPECT_EQ(refused.error().directory, c.directory) << c.path;
  }
}

}  // namespace
}  // namespace bramble
