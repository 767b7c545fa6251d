// The Linux file, container, lock and identity services, against a fresh
// temporary directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix_platform_services.h"
#include "support/process_runner.h"

namespace bramble {
namespace {

// The largest size_t, so that the limit of readFile plays no part in tests about something else.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The mask can only be read by setting it, so it is put to 0 and restored at once. It belongs to
// the whole process: a file made by another thread in between would get wider permissions.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Uses lstat, so a link is described itself and not its target. The mask 07777 keeps the set-id
// and sticky bits too, so a comparison with 0600 also fails when one of those is set.
mode_t permissionsOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

/// Names in `directory`, sorted, without "." and "..".
std::vector<std::string> listDirectory(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns void because ASSERT_TRUE needs that; a failure ends this helper but not the calling
// test. An existing file is truncated and rewritten in place, so it keeps its inode and mode.
void putFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as "", so comparing with an empty string does not prove that
// the file exists.
std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Sets or unsets an environment variable for one test and puts it back.
class ScopedEnvironment {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv may not outlive the setenv call.
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, not left empty. Objects for the same variable
  // may be nested, since they are destroyed in reverse order and each puts back what it found.
  ~ScopedEnvironment() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// its own platform object.
class PosixFilesTest : public ::testing::Test {
 protected:
  // Removed with everything in it, permissions taken away by a test included.
  testing::TemporaryDirectory temporary_;
  // Initialised from temporary_, which therefore has to be declared first.
  const std::string dir_ = temporary_.path();

  std::string at(const std::string& relative) const { return dir_ + "/" + relative; }

  PosixPlatformServices platform_;
};

// --- writeFileAtomically ----------------------------------------------------

TEST_F(PosixFilesTest, WriteThenReadGivesEveryByteBack) {
  // Larger than one read chunk, with NUL and high bytes.
  std::string bytes;
  // 131 is odd, so any 256 consecutive values of i give each byte value exactly once: 0, 131, 6
  // (262 - 256), 137 and so on. A byte lost or shifted anywhere changes the comparison.
  for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>((i * 131) & 0xFF);
  const std::string path = at("data.bin");

  ASSERT_TRUE(platform_.writeFileAtomically(path, bytes).has_value());

  auto read = platform_.readFile(path, kNoLimit);
  ASSERT_TRUE(read.has_value()) << read.error().description;
  EXPECT_EQ(*read, bytes);
  // Private to the user, whatever the directory allows: the tool and the
  // application run as that user.
  EXPECT_EQ(permissionsOf(path), 0600 & ~currentUmask());
  // The one name in the directory shows that the write left no temporary file beside the result.
  EXPECT_EQ(listDirectory(dir_), std::vector<std::string>{"data.bin"});
}

TEST_F(PosixFilesTest, WriteOfNoBytesMakesAnEmptyFile) {
  const std::string path = at("empty.json");
  // An empty file has to come back as a successful read of no bytes, not as an error.
  ASSERT_TRUE(platform_.writeFileAtomically(path, "").has_value());
  auto read = platform_.readFile(path, kNoLimit);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "");
}

TEST_F(PosixFilesTest, ARewriteCanKeepTheModificationTimeOfTheFileItReplaces) {
  const std::string path = at("task.json");
  putFile(path, "old");
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time. Its nanoseconds are not round, so a copy cut to microseconds would give 123'456'000 and
  // be noticed.
  const struct timespec enqueued[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), enqueued, 0), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(platform_.writeFileAtomically(path, "kept", KeepModificationTime::yes).has_value());
  struct stat kept;
  ASSERT_EQ(::stat(path.c_str(), &kept), 0);
  EXPECT_EQ(fileContent(path), "kept");
  EXPECT_EQ(kept.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(kept.st_mtim.tv_nsec, 123'456'789);
  EXPECT_NE(kept.st_ino, before.st_ino);  // still a new file put in place

  ASSERT_TRUE(platform_.writeFileAtomically(path, "fresh").has_value());
  struct stat fresh;
  ASSERT_EQ(::stat(path.c_str(), &fresh), 0);
  // Without the flag the file gets the time of the write, which only has to be later than the old
  // stamp from 2020.
  EXPECT_GT(fresh.st_mtim.tv_sec, 1'600'000'000);

  // Nothing to keep from: the new file simply gets the current time.
  const std::string created = at("new.json");
  ASSERT_TRUE(platform_.writeFileAtomically(created, "x", KeepModificationTime::yes).has_value());
  EXPECT_EQ(fileContent(created), "x");
}

TEST_F(PosixFilesTest, ListDirectoryDescribesEntriesWithoutFollowingLinks) {
  putFile(at("a.json"), "12345");
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0700), 0);
  // Were the link followed, the entry would describe a character device, and symbolicLink would be
  // false.
  ASSERT_EQ(::symlink("/dev/zero", at("link.json").c_str()), 0);

  auto entries = platform_.listDirectory(dir_);
  ASSERT_TRUE(entries.has_value()) << entries.error().description;
  // A directory is listed in no fixed order. Sorting by name puts a.json, link.json and sub at the
  // indexes 0, 1 and 2 used below.
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& x, const DirectoryEntry& y) { return x.name < y.name; });
  ASSERT_EQ(entries->size(), 3u);
  struct stat info;
  ASSERT_EQ(::stat(at("a.json").c_str(), &info), 0);
  EXPECT_EQ((*entries)[0].name, "a.json");
  EXPECT_TRUE((*entries)[0].regularFile);
  EXPECT_EQ((*entries)[0].size, 5u);
  EXPECT_EQ((*entries)[0].inode, info.st_ino);
  // Whole seconds become nanoseconds before the rest is added; the LL suffix makes the factor 64
  // bits wide. For example, 2 s and 5 ns give 2'000'000'005.
  EXPECT_EQ((*entries)[0].modifiedNs, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec);
  EXPECT_EQ((*entries)[1].name, "link.json");
  EXPECT_FALSE((*entries)[1].regularFile);
  EXPECT_TRUE((*entries)[1].symbolicLink);
  EXPECT_FALSE((*entries)[1].directory);
  EXPECT_EQ((*entries)[2].name, "sub");
  EXPECT_FALSE((*entries)[2].regularFile);
  EXPECT_TRUE((*entries)[2].directory);
  EXPECT_FALSE((*entries)[2].symbolicLink);
  for (const DirectoryEntry& entry : *entries) EXPECT_TRUE(entry.sameUser) << entry.name;

  auto missing = platform_.listDirectory(at("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().description.find("missing"), std::string::npos);
}

TEST_F(PosixFilesTest, WriteReplacesAnExistingFileWhole) {
  const std::string path = at("task.json");
  putFile(path, std::string(1000, 'o'));
  // A reader that opened the old file before the write must keep seeing the
  // old content complete: the new file takes the name, the old one is not
  // rewritten in place.
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(platform_.writeFileAtomically(path, "new").has_value());

  EXPECT_EQ(fileContent(path), "new");  // no tail of the longer old content
  // The buffer is twice the size of the old file, so pread would also show bytes added to it.
  // Exactly 1000 means that it neither shrank nor grew.
  std::string old(2000, '\0');
  const ssize_t n = ::pread(reader, old.data(), old.size(), 0);
  ::close(reader);
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(old.substr(0, 1000), std::string(1000, 'o'));
  EXPECT_EQ(listDirectory(dir_), std::vector<std::string>{"task.json"});
}

TEST_F(PosixFilesTest, WriteReplacesASymbolicLinkNotItsTarget) {
  const std::string target = at("target");
  putFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), at("link").c_str()), 0);

  ASSERT_TRUE(platform_.writeFileAtomically(at("link"), "new").has_value());

  EXPECT_EQ(fileContent(target), "keep");
  EXPECT_EQ(fileContent(at("link")), "new");
  struct stat info;
  // With stat this check would pass even if the link had survived, because stat would report the
  // regular file behind it.
  ASSERT_EQ(::lstat(at("link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(PosixFilesTest, FailedWritesLeaveNoTemporaryAndKeepWhatWasThere) {
  struct Case {
    const char* what;
    std::string path;
    int errnum;
  };
  ASSERT_EQ(::mkdir(at("occupied").c_str(), 0755), 0);
  // The directory also has to keep its content through the failed write, which the listing after
  // the loop checks.
  putFile(at("occupied/inside"), "x");  // a non-empty directory cannot be replaced
  putFile(at("plain"), "file");
  const std::vector<Case> cases = {
      // The rename fails after the temporary was written: it must go again.
      {"directory at the name", at("occupied"), EISDIR},
      {"directory missing", at("missing/ID.json"), ENOENT},
      {"file in place of the directory", at("plain/ID.json"), ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = platform_.writeFileAtomically(c.path, "{}");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().domain, "POSIX");
    EXPECT_EQ(written.error().code, c.errnum);
    // The message names the path the caller gave, so a temporary name used on the way must not
    // show up in it.
    EXPECT_EQ(written.error().description, "cannot write file " + c.path + ": " + std::strerror(c.errnum));
  }
  // "missing" is not in the list: a write does not create the directory it lacks.
  EXPECT_EQ(listDirectory(dir_), (std::vector<std::string>{"occupied", "plain"}));
  EXPECT_EQ(listDirectory(at("occupied")), std::vector<std::string>{"inside"});
  EXPECT_EQ(fileContent(at("plain")), "file");
}

TEST_F(PosixFilesTest, WriteIntoReadOnlyDirectoryFailsWithoutTrace) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  ASSERT_EQ(::mkdir(at("locked").c_str(), 0755), 0);
  putFile(at("locked/ID.json"), "old");
  // Taking write permission from the directory stops new names from being made in it, while the
  // file itself stays writable. A write in place would succeed here, so the expected EACCES also
  // shows that the file is not simply overwritten.
  ASSERT_EQ(::chmod(at("locked").c_str(), 0555), 0);

  auto written = platform_.writeFileAtomically(at("locked/ID.json"), "new");

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, EACCES);
  EXPECT_EQ(written.error().description, "cannot write file " + at("locked/ID.json") + ": Permission denied");
  EXPECT_EQ(listDirectory(at("locked")), std::vector<std::string>{"ID.json"});
  EXPECT_EQ(fileContent(at("locked/ID.json")), "old");
}

TEST_F(PosixFilesTest, ManyWritesToOneNameLeaveOneFile) {
  const std::string path = at("ID.json");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(platform_.writeFileAtomically(path, std::to_string(i)).has_value());
  }
  // The loop writes "0" to "19", so the last write wins, and twenty rewrites leave no temporaries
  // behind.
  EXPECT_EQ(fileContent(path), "19");
  EXPECT_EQ(listDirectory(dir_), std::vector<std::string>{"ID.json"});
}

// --- writeDocument ----------------------------------------------------------

TEST_F(PosixFilesTest, DocumentsAreWrittenWhereTheUserPointsNeverReplacingWhatIsNotAFile) {
  // A new file: the mode the umask gives, as a shell redirection makes it.
  ASSERT_TRUE(platform_.writeDocument(at("new.srt"), "one"));
  EXPECT_EQ(fileContent(at("new.srt")), "one");
  // Documents start from 0666, unlike the 0600 of writeFileAtomically. With a umask of 022 the new
  // file gets 0644.
  EXPECT_EQ(permissionsOf(at("new.srt")), 0666 & ~currentUmask());

  // An existing file keeps its mode (and, being ours, its owner).
  putFile(at("kept.srt"), "old content that is longer");
  ASSERT_EQ(::chmod(at("kept.srt").c_str(), 0640), 0);
  ASSERT_TRUE(platform_.writeDocument(at("kept.srt"), "two"));
  // The new text is shorter than the old one, so a write without truncation would leave a tail and
  // fail here.
  EXPECT_EQ(fileContent(at("kept.srt")), "two");
  EXPECT_EQ(permissionsOf(at("kept.srt")), 0640);

  // A link: the file it names is written, the link stays a link.
  putFile(at("target.srt"), "old");
  ASSERT_EQ(::chmod(at("target.srt").c_str(), 0604), 0);
  // The target is relative and so counts from the directory of the link, not from the current
  // directory of the process. Resolving it the wrong way would miss target.srt.
  ASSERT_EQ(::symlink("target.srt", at("link.srt").c_str()), 0);
  ASSERT_TRUE(platform_.writeDocument(at("link.srt"), "three"));
  EXPECT_TRUE(std::filesystem::is_symlink(at("link.srt")));
  EXPECT_EQ(fileContent(at("target.srt")), "three");
  EXPECT_EQ(permissionsOf(at("target.srt")), 0604);

  // A link to nothing is refused, and nothing is made at either end.
  ASSERT_EQ(::symlink("missing.srt", at("dangling.srt").c_str()), 0);
  auto dangling = platform_.writeDocument(at("dangling.srt"), "four");
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error().description.find("a symbolic link to nothing"), std::string::npos)
      << dangling.error().description;
  EXPECT_TRUE(std::filesystem::is_symlink(at("dangling.srt")));
  EXPECT_FALSE(std::filesystem::exists(at("missing.srt")));

  // A FIFO is written into; it stays a FIFO.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  // On Linux, opening a FIFO with O_RDWR does not wait for the other end, and it gives
  // writeDocument the reader it needs to open the FIFO for writing. O_NONBLOCK makes the read
  // below fail rather than hang if no bytes arrived.
  const int reader = ::open(at("pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(platform_.writeDocument(at("pipe"), "five"));
  // Filled with zeros, so the four bytes read are a terminated string.
  char buffer[16] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer), "five");
  ::close(reader);
  EXPECT_TRUE(std::filesystem::is_fifo(at("pipe")));

  // The null device takes the bytes and stays the null device.
  ASSERT_TRUE(platform_.writeDocument("/dev/null", "six"));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

  // A directory is refused and left alone.
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  auto folder = platform_.writeDocument(at("folder"), "seven");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  EXPECT_TRUE(std::filesystem::is_empty(at("folder")));

  // No temporary is left behind by any of them.
  EXPECT_EQ(listDirectory(dir_), (std::vector<std::string>{"dangling.srt", "folder", "kept.srt", "link.srt", "new.srt",
                                                           "pipe", "target.srt"}));
}

// --- readFile, fileExists ---------------------------------------------------

TEST_F(PosixFilesTest, ReadReadsPastAZeroSizeHint) {
  // Files under /proc report a size of zero but have content.
  auto read = platform_.readFile("/proc/self/status", kNoLimit);
  ASSERT_TRUE(read.has_value()) << read.error().description;
  EXPECT_NE(read->find("Pid:"), std::string::npos);
}

TEST_F(PosixFilesTest, ReadErrorsNameOperationPathAndReason) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  struct Case {
    std::string path;
    int errnum;
  };
  for (const Case& c : {Case{at("missing.json"), ENOENT}, Case{at("dir"), EISDIR}}) {
    SCOPED_TRACE(c.path);
    auto read = platform_.readFile(c.path, kNoLimit);
    ASSERT_FALSE(read.has_value());
    // The whole Error is compared: domain, code and text. A directory opens for reading without
    // trouble on Linux and fails only later, yet it is reported in the same form as a missing
    // file.
    EXPECT_EQ(read.error(), (Error{"POSIX", c.errnum, "cannot read file " + c.path + ": " + std::strerror(c.errnum)}));
  }
}

TEST_F(PosixFilesTest, ReadRefusesWhatIsNotARegularFileWithoutBlocking) {
  // Opening a FIFO for reading waits for a writer, and reading a device may
  // never end: each row would hang or exhaust memory if it were opened
  // plainly or judged by its name before the open.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(at("fifo").c_str(), at("link-to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", at("link-to-zero").c_str()), 0);
  // A pipe nobody writes to, reached through /proc as a link can reach it.
  int pipeEnds[2];
  // The write end stays open during the loop, so a read from this pipe would block instead of
  // finding the end of the file.
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const std::string pipePath = "/proc/self/fd/" + std::to_string(pipeEnds[0]);
  ASSERT_EQ(::symlink(pipePath.c_str(), at("link-to-pipe").c_str()), 0);
  for (const std::string& path :
       {at("fifo"), at("link-to-fifo"), std::string("/dev/null"), at("link-to-zero"), at("link-to-pipe")}) {
    SCOPED_TRACE(path);
    auto read = platform_.readFile(path, kNoLimit);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().domain, "POSIX");
    // Only the start of the message is fixed for every row; the exact reason is checked for the
    // FIFO alone, after the loop.
    EXPECT_TRUE(read.error().description.starts_with("cannot read file " + path + ": ")) << read.error().description;
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  auto fifo = platform_.readFile(at("fifo"), kNoLimit);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().description, "cannot read file " + at("fifo") + ": not a regular file");
}

TEST_F(PosixFilesTest, ReadRefusesAFileLargerThanTheLimit) {
  // One file at the limit and one a byte above it: a file of exactly 100 bytes is still read, 101
  // bytes are refused with EFBIG.
  putFile(at("exact"), std::string(100, 'x'));
  putFile(at("over"), std::string(101, 'x'));
  // A terabyte that takes no disk space: refused by its size, never read.
  {
    const int sparse = ::open(at("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(sparse, 0);
    // off_t{1} makes the shift happen in the wide type, as 1 << 40 would overflow an int. The
    // result is 1'099'511'627'776 bytes, all of them a hole.
    ASSERT_EQ(::ftruncate(sparse, off_t{1} << 40), 0);
    ::close(sparse);
  }
  auto exact = platform_.readFile(at("exact"), 100);
  ASSERT_TRUE(exact.has_value()) << exact.error().description;
  EXPECT_EQ(exact->size(), 100u);
  for (const std::string& path : {at("over"), at("sparse")}) {
    SCOPED_TRACE(path);
    auto read = platform_.readFile(path, 100);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), (Error{"POSIX", EFBIG, "cannot read file " + path + ": " + std::strerror(EFBIG)}));
  }
  // A file that reports no size (as under /proc) is stopped by what it holds.
  auto status = platform_.readFile("/proc/self/status", 10);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().code, EFBIG);
}

TEST_F(PosixFilesTest, FileExistsFollowsSymbolicLinks) {
  putFile(at("file"), "");
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(at("file").c_str(), at("good-link").c_str()), 0);
  ASSERT_EQ(::symlink(at("nothing").c_str(), at("dangling-link").c_str()), 0);

  EXPECT_TRUE(platform_.fileExists(at("file")));
  EXPECT_TRUE(platform_.fileExists(at("dir")));
  EXPECT_TRUE(platform_.fileExists(at("good-link")));
  EXPECT_FALSE(platform_.fileExists(at("dangling-link")));
  EXPECT_FALSE(platform_.fileExists(at("nothing")));
  // A path below a regular file fails with ENOTDIR in the system, not ENOENT, and still has to
  // count as not existing.
  EXPECT_FALSE(platform_.fileExists(at("file/below")));
}

// --- createDirectory --------------------------------------------------------

TEST_F(PosixFilesTest, CreateDirectoryMakesParentsAndAcceptsExisting) {
  const std::string path = at("a/b/CLITasks");
  ASSERT_TRUE(platform_.createDirectory(path).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // The parents made on the way get the same mode as the last directory: 0755 with a umask of 022.
  EXPECT_EQ(permissionsOf(at("a")), 0777 & ~currentUmask());
  EXPECT_EQ(permissionsOf(path), 0777 & ~currentUmask());

  putFile(path + "/keep", "x");
  ASSERT_TRUE(platform_.createDirectory(path).has_value());
  // A trailing slash names the same directory, so it also succeeds on one that exists, and its
  // content stays.
  ASSERT_TRUE(platform_.createDirectory(path + "/").has_value());
  EXPECT_EQ(listDirectory(path), std::vector<std::string>{"keep"});

  // A link to a directory is a directory to its users.
  ASSERT_EQ(::symlink(path.c_str(), at("link").c_str()), 0);
  EXPECT_TRUE(platform_.createDirectory(at("link")).has_value());
}

TEST_F(PosixFilesTest, CreateDirectoryFailsWhenAFileIsInTheWay) {
  putFile(at("CLITasks"), "not a directory");
  struct Case {
    std::string path;
    int errnum;
  };
  // The code depends on where the file stands: as the last part it gives EEXIST, as a parent
  // ENOTDIR. In the third row creation already stops at a parent, but the message still names the
  // full path asked for.
  for (const Case& c :
       {Case{at("CLITasks"), EEXIST}, Case{at("CLITasks/sub"), ENOTDIR}, Case{at("CLITasks/sub/deeper"), ENOTDIR}}) {
    SCOPED_TRACE(c.path);
    auto made = platform_.createDirectory(c.path);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(),
              (Error{"POSIX", c.errnum, "cannot create directory " + c.path + ": " + std::strerror(c.errnum)}));
  }
  EXPECT_EQ(fileContent(at("CLITasks")), "not a directory");
}

// --- removeItem -------------------------------------------------------------

TEST_F(PosixFilesTest, RemoveItemRemovesFilesAndWholeTrees) {
  putFile(at("file.json"), "x");
  ASSERT_TRUE(platform_.createDirectory(at("tree/a/b")).has_value());
  putFile(at("tree/top"), "x");
  putFile(at("tree/a/b/deep"), "x");
  // A hidden file would keep its directory from being removed if the walk passed over dot names.
  putFile(at("tree/a/.hidden"), "x");

  ASSERT_TRUE(platform_.removeItem(at("file.json")).has_value());
  ASSERT_TRUE(platform_.removeItem(at("tree")).has_value());

  EXPECT_TRUE(listDirectory(dir_).empty());
}

TEST_F(PosixFilesTest, RemoveItemNeverFollowsSymbolicLinks) {
  ASSERT_TRUE(platform_.createDirectory(at("outside")).has_value());
  putFile(at("outside/precious"), "x");
  ASSERT_TRUE(platform_.createDirectory(at("tree")).has_value());
  // A link is met in two ways: inside a tree being removed, and as the item itself. In both cases
  // the link goes and the directory behind it keeps its file.
  ASSERT_EQ(::symlink(at("outside").c_str(), at("tree/link").c_str()), 0);
  ASSERT_EQ(::symlink(at("outside").c_str(), at("top-link").c_str()), 0);

  ASSERT_TRUE(platform_.removeItem(at("tree")).has_value());
  ASSERT_TRUE(platform_.removeItem(at("top-link")).has_value());

  EXPECT_EQ(listDirectory(dir_), std::vector<std::string>{"outside"});
  EXPECT_EQ(listDirectory(at("outside")), std::vector<std::string>{"precious"});
}

// Removing a missing item is reported and not taken as success; a caller that does not mind has to
// look for ENOENT.
TEST_F(PosixFilesTest, RemoveItemOfNothingIsAnError) {
  auto removed = platform_.removeItem(at("ID.json"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(),
            (Error{"POSIX", ENOENT, "cannot remove " + at("ID.json") + ": No such file or directory"}));
}

TEST_F(PosixFilesTest, RemoveItemNamesTheEntryThatCouldNotGo) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  ASSERT_TRUE(platform_.createDirectory(at("tree/stuck")).has_value());
  putFile(at("tree/stuck/file"), "x");
  // Removing a name needs write permission on the directory that holds it, so the file inside
  // "stuck" is the first entry that cannot go.
  ASSERT_EQ(::chmod(at("tree/stuck").c_str(), 0555), 0);

  auto removed = platform_.removeItem(at("tree"));

  ASSERT_FALSE(removed.has_value());
  // The message names the entry deep in the tree, not the argument "tree".
  EXPECT_EQ(removed.error().description, "cannot remove " + at("tree/stuck/file") + ": Permission denied");
}

// --- homeDirectory, createPrivateDirectory ------------------------------------

TEST_F(PosixFilesTest, HomeIsAnAbsoluteHome) {
  // Unset, empty and relative values all give no home. The scoped object ends with each pass, so
  // the next row starts from the real environment.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/home")}) {
    SCOPED_TRACE(home.value_or("<unset>"));
    ScopedEnvironment scoped("HOME", home);
    EXPECT_EQ(platform_.homeDirectory(), std::nullopt);
  }
  ScopedEnvironment ours("HOME", dir_);
  EXPECT_EQ(platform_.homeDirectory(), dir_);
  // A home that cannot be looked at (below a regular file) is not refused as
  // another user's: the first use of what lies there reports what fails.
  putFile(at("Library"), "a file where a directory belongs");
  // Set on top of the object above. This one is destroyed first and puts dir_ back, then the other
  // restores the original HOME.
  ScopedEnvironment belowAFile("HOME", at("Library") + "/home");
  EXPECT_EQ(platform_.homeDirectory(), at("Library") + "/home");
}

TEST_F(PosixFilesTest, PrivateDirectoriesAreTheirOwnersAlone) {
  const std::string container = at("Library/Group Containers/group.bramble");
  ASSERT_TRUE(platform_.createPrivateDirectory(container).has_value());

  EXPECT_TRUE(std::filesystem::is_directory(container));
  // Unlike createDirectory, every level starts from 0700, including the two parents made on the
  // way.
  const mode_t privateMode = 0700 & ~currentUmask();
  EXPECT_EQ(permissionsOf(at("Library")), privateMode);
  EXPECT_EQ(permissionsOf(at("Library/Group Containers")), privateMode);
  EXPECT_EQ(permissionsOf(container), privateMode);

  // Asking again finds the same directory and leaves its content alone.
  putFile(container + "/bramble-cli-task-store.lock", "");
  EXPECT_TRUE(platform_.createPrivateDirectory(container).has_value());
  EXPECT_EQ(listDirectory(container), std::vector<std::string>{"bramble-cli-task-store.lock"});
}

TEST_F(PosixFilesTest, AnotherUsersHomeIsNoHomeOfOurs) {
  // Root with a user's HOME (as "sudo -E" runs it) would otherwise make and
  // fill a container there that its owner could not use.
  const std::string theirs = at("their-home");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  } else {
    GTEST_SKIP() << "only root can give a directory to another user";
  }
  ScopedEnvironment home("HOME", theirs);
  EXPECT_EQ(platform_.homeDirectory(), std::nullopt);

  auto described = platform_.describeEntry(theirs);
  // Two things are checked before the fields are read: that the call succeeded, and that it
  // returned an entry.
  ASSERT_TRUE(described && *described);
  EXPECT_FALSE((*described)->sameUser);
  EXPECT_TRUE((*described)->directory);
}

// --- Lock files ---------------------------------------------------------------

/// The descriptors of this process open on the file at `path` (as the
/// kernel names it: a file removed since shows with " (deleted)").
std::vector<int> descriptorsOn(const std::string& path) {
  // The iteration itself opens a descriptor, but that one points at the directory in /proc and so
  // does not match.
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The link text is compared as a string, so the path must be spelled as the kernel resolves
    // it; one that leads through a symbolic link matches nothing. An entry that cannot be read
    // gives an empty path and is passed over.
    if (std::filesystem::read_symlink(entry.path(), error) == path) found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

/// Whether another open file could take the lock on `path` now.
bool lockIsFree(const std::string& path) {
  // flock belongs to the open file and not to the process, so this separate open conflicts even
  // with a lock held by the test itself. A file that cannot be opened counts as not free.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB answers at once instead of waiting. If the probe does get the lock, closing the
  // descriptor gives it up again.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(PosixFilesTest, ALockFileIsPrivateCloseOnExecAndKeepsItsContent) {
  const std::string path = at("bramble-cli-task-store.lock");
  {
    // The result has two layers: an error when a step failed, otherwise a pointer, which is null
    // when the lock is held elsewhere and the call does not wait. Hence both tests before its use.
    auto lock = platform_.lockFile(path, LockWait::untilFree, LockFileLink::follow);
    ASSERT_TRUE(lock && *lock);
    EXPECT_EQ(permissionsOf(path), 0600 & ~currentUmask());
    const std::vector<int> open = descriptorsOn(path);
    // Makes sure that open[0] exists before it is used below.
    ASSERT_EQ(open.size(), 1U);
    // A worker launched while the lock is held must not inherit it.
    EXPECT_TRUE(::fcntl(open[0], F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(descriptorsOn(path).empty()) << "the lock file was not closed";

  putFile(path, "left by someone");
  {
    auto lock = platform_.lockFile(path, LockWait::untilFree, LockFileLink::follow);
    ASSERT_TRUE(lock && *lock);
  }
  // Taking the lock must open the file without truncating it or writing to it.
  EXPECT_EQ(fileContent(path), "left by someone");
}

TEST_F(PosixFilesTest, ALockKeepsEveryOtherOpenOfTheFileOutUntilItGoes) {
  const std::string path = at("bramble-worker.lock");
  // Asked about a file that does not exist, the query says no and, as the next line checks, does
  // not create it.
  EXPECT_FALSE(platform_.fileLockIsHeld(path));
  EXPECT_FALSE(platform_.fileExists(path)) << "looking made the file";

  auto first = platform_.lockFile(path, LockWait::no, LockFileLink::refuse);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(platform_.fileLockIsHeld(path));
  EXPECT_TRUE(platform_.fileLockIsHeld(path)) << "looking once must not release or keep anything";
  EXPECT_FALSE(lockIsFree(path));
  auto second = platform_.lockFile(path, LockWait::no, LockFileLink::refuse);
  // A busy lock is an ordinary outcome and no error: the call succeeds and hands back a null
  // pointer.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second lock of the same file in the same process";
  EXPECT_EQ(descriptorsOn(path).size(), 1U) << "the refused lock left its file open";

  // Destroys the lock object, which releases the lock and closes the file; the result around it
  // then holds a null pointer.
  first->reset();
  EXPECT_FALSE(platform_.fileLockIsHeld(path));
  EXPECT_TRUE(lockIsFree(path));
  auto next = platform_.lockFile(path, LockWait::no, LockFileLink::refuse);
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
}

TEST_F(PosixFilesTest, TheHoldersOfALockAreTheProcessesThatHoldItWhileTheyRun) {
  const std::string path = at("holder.lock");
  EXPECT_TRUE(platform_.fileLockHolders(path).empty()) << "a missing file has no holder";
  // Another process holds the lock, as a worker holds its instance lock.
  testing::LockHoldingChild child(path);
  ASSERT_TRUE(child.holding());
  // The same file under another name is the same lock; another file is not.
  ASSERT_EQ(::link(path.c_str(), at("same.lock").c_str()), 0);
  putFile(at("other.lock"), "");

  // Asked by the second name, though the child locked the first. The holder is found only if the
  // file is identified by its inode and not by its path.
  const std::vector<LockHolder> holders = platform_.fileLockHolders(at("same.lock"));
  ASSERT_EQ(holders.size(), 1U);
  EXPECT_EQ(holders[0].processId, child.pid());
  EXPECT_TRUE(holders[0].running);
  EXPECT_TRUE(holders[0].sameUser);
  EXPECT_TRUE(platform_.fileLockHolders(at("other.lock")).empty());

  // The check that follows does not poll, so it relies on kill() returning only once the child has
  // let go of the lock.
  child.kill();
  EXPECT_TRUE(platform_.fileLockHolders(path).empty());
}

TEST_F(PosixFilesTest, ALockKnowsWhenItsFileIsNoLongerTheOneAtThePath) {
  const std::string path = at("bramble-worker.lock");
  auto lock = platform_.lockFile(path, LockWait::no, LockFileLink::refuse);
  ASSERT_TRUE(lock && *lock);
  EXPECT_TRUE((*lock)->stillAtPath());
  putFile(at("other"), "");
  // The rename puts another inode at the path, while the held lock stays on the old file, which no
  // longer has a name.
  ASSERT_EQ(::rename(at("other").c_str(), path.c_str()), 0);
  EXPECT_FALSE((*lock)->stillAtPath()) << "replaced";
  // The first lock is still held at this point, but on the old inode, so it does not stand in the
  // way of the new file.
  auto again = platform_.lockFile(path, LockWait::no, LockFileLink::refuse);
  ASSERT_TRUE(again && *again) << "the new file is nobody's yet";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE((*again)->stillAtPath()) << "removed";
}

TEST_F(PosixFilesTest, AWaitingLockEndsOnTheFileAtThePathWhenItsFileWasReplacedMeanwhile) {
  const std::string path = at("bramble-cli-task-store.lock");
  // Holding the first lock makes the waiter block on the old file, which is what the replacement
  // below needs.
  auto holder = platform_.lockFile(path, LockWait::untilFree, LockFileLink::follow);
  ASSERT_TRUE(holder && *holder);
  // Written by the waiting thread and read only after join, so it needs no lock of its own.
  std::unique_ptr<FileLock> waited;
  // Lets the loop below end if lockFile returns early; otherwise a failure would leave the test
  // spinning for a second descriptor that does not come.
  std::atomic<bool> done = false;
  std::thread waiter([&] {
    auto lock = platform_.lockFile(path, LockWait::untilFree, LockFileLink::follow);
    if (lock) waited = std::move(*lock);
    done = true;
  });
  // Once the waiter has the old file open, it can only lock that one.
  while (descriptorsOn(path).size() < 2 && !done) std::this_thread::yield();
  putFile(at("replacement"), "");
  // The replacement has to come before the release. In the other order the waiter could take the
  // old file while it is still at the path, and nothing would be tested.
  ASSERT_EQ(::rename(at("replacement").c_str(), path.c_str()), 0);
  holder->reset();
  waiter.join();
  ASSERT_TRUE(waited);
  // After waking on the old file the waiter has to notice that the path has moved on, drop that
  // lock and take the one on the new file.
  EXPECT_TRUE(waited->stillAtPath());
  EXPECT_FALSE(lockIsFree(path)) << "the lock is not on the file at the path";
  EXPECT_EQ(descriptorsOn(path).size(), 1U);
  // The kernel adds " (deleted)" to the name of a file that was replaced, so this finds a
  // descriptor still open on the old one.
  EXPECT_TRUE(descriptorsOn(path + " (deleted)").empty()) << "the lock on the old file was kept";
}

TEST_F(PosixFilesTest, LockFailuresSayWhichStepFailed) {
  auto missing =
      platform_.lockFile(at("missing/bramble-cli-task-store.lock"), LockWait::untilFree, LockFileLink::follow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, LockFailure::Step::open);
  // posixError builds the expected value from code, action and path, so the text is checked along
  // with the code.
  EXPECT_EQ(missing.error().error, posixError(ENOENT, "cannot open", at("missing/bramble-cli-task-store.lock")));

  // The worker's own lock file is not taken through a symbolic link; the
  // shared ones are.
  putFile(at("target"), "");
  ASSERT_EQ(::symlink(at("target").c_str(), at("link.lock").c_str()), 0);
  auto refused = platform_.lockFile(at("link.lock"), LockWait::no, LockFileLink::refuse);
  ASSERT_FALSE(refused);
  // ELOOP is what open reports when O_NOFOLLOW meets a symbolic link as the last part of the path.
  EXPECT_EQ(refused.error().error.code, ELOOP);
  auto followed = platform_.lockFile(at("link.lock"), LockWait::untilFree, LockFileLink::follow);
  ASSERT_TRUE(followed && *followed);
  // The check has to look through the link here as well; compared with the inode of the link
  // itself, the locked file would seem replaced.
  EXPECT_TRUE((*followed)->stillAtPath());
  EXPECT_FALSE(lockIsFree(at("target")));
}

// --- renameItem, openForAppending -------------------------------------------

TEST_F(PosixFilesTest, RenameReplacesWhatIsAtTheNewName) {
  putFile(at("log"), "new");
  putFile(at("log.1"), "old");
  ASSERT_TRUE(platform_.renameItem(at("log"), at("log.1")));
  EXPECT_EQ(fileContent(at("log.1")), "new");
  EXPECT_FALSE(platform_.fileExists(at("log")));
  // The first rename moved the source away, so the same call now fails, and the message names the
  // old path, not the new one.
  EXPECT_EQ(platform_.renameItem(at("log"), at("log.1")).error(), posixError(ENOENT, "cannot rename", at("log")));
}

TEST_F(PosixFilesTest, AnAppendingFileIsPrivateCloseOnExecAndAddsEachAppendWhole) {
  const std::string path = at("bramble-worker.log");
  putFile(path, "kept\n");
  {
    auto log = platform_.openForAppending(path);
    ASSERT_TRUE(log) << log.error().description;
    const std::vector<int> open = descriptorsOn(path);
    ASSERT_EQ(open.size(), 1U);
    EXPECT_TRUE(::fcntl(open[0], F_GETFD) & FD_CLOEXEC);
    // Two writers at once, as two workers' threads: each line stays whole.
    auto other = platform_.openForAppending(path);
    ASSERT_TRUE(other);
    // Each line repeats one letter, 'a' from this thread and 'b' from the other, so a line holding
    // both shows that two appends were mixed.
    const std::string line(5000, 'a');
    std::thread writer([&] {
      // The newline is part of the same append as its line; sent separately, it could land after
      // the other writer's text.
      for (int i = 0; i < 50; ++i) (*other)->append(std::string(5000, 'b') + "\n");
    });
    for (int i = 0; i < 50; ++i) (*log)->append(line + "\n");
    // Joined before the block ends, because both log objects are destroyed there and the thread
    // still uses one of them.
    writer.join();
  }
  EXPECT_TRUE(descriptorsOn(path).empty());
  std::istringstream lines(fileContent(path));
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, "kept");
  int whole = 0;
  for (std::string line; std::getline(lines, line); ++whole) {
    ASSERT_EQ(line.size(), 5000U);
    // Searches for a character unlike the first. The size check above ensures that line[0] exists.
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "two appends mixed";
  }
  // Fifty lines from each writer; the "kept" line was read before the loop and is not counted.
  EXPECT_EQ(whole, 100);

  const std::string made = at("made.log");
  // The returned object is a temporary, closed again at the end of the statement; only the file it
  // made is needed here.
  ASSERT_TRUE(platform_.openForAppending(made));
  EXPECT_EQ(permissionsOf(made), 0600 & ~currentUmask());
  ASSERT_EQ(::symlink(made.c_str(), at("link.log").c_str()), 0);
  auto refused = platform_.openForAppending(at("link.log"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ELOOP);
}

TEST_F(PosixFilesTest, AnAppendingFileCanTakeOverTheStandardStreams) {
  const std::string path = at("streams.log");
  // The redirection replaces descriptors 1 and 2 of the process, so it runs in a child; here it
  // would swallow the output of the test program. The child leaves by _exit, which runs neither
  // its destructors nor its exit handlers, so the temporary directory stays for the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto log = platform_.openForAppending(path);
    if (!log) ::_exit(1);
    (*log)->redirect({STDOUT_FILENO, STDERR_FILENO});
    std::fputs("out\n", stdout);
    // Output to a file is buffered, and _exit does not flush it. Flushing here also puts "out"
    // ahead of "err", as stderr is not buffered.
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The content is worth comparing only if the child came through: a failed open ends it with
  // status 1.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fileContent(path), "out\nerr\n");
}

// --- Environment, directories of the process --------------------------------

TEST_F(PosixFilesTest, EnvironmentValueTellsUnsetFromEmpty) {
  {
    ScopedEnvironment set("BRAMBLE_TEST_VARIABLE", "/Apps/Bramble.app");
    EXPECT_EQ(platform_.environmentValue("BRAMBLE_TEST_VARIABLE"), "/Apps/Bramble.app");
  }
  {
    // Set but empty has to come back as an empty string, distinct from the missing value that an
    // unset variable gives below.
    ScopedEnvironment empty("BRAMBLE_TEST_VARIABLE", "");
    EXPECT_EQ(platform_.environmentValue("BRAMBLE_TEST_VARIABLE"), "");
  }
  ScopedEnvironment unset("BRAMBLE_TEST_VARIABLE", std::nullopt);
  EXPECT_EQ(platform_.environmentValue("BRAMBLE_TEST_VARIABLE"), std::nullopt);
}

TEST_F(PosixFilesTest, CurrentDirectoryFollowsChdir) {
  const auto before = platform_.currentDirectory();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  const auto inside = platform_.currentDirectory();
  // The current directory belongs to the whole process, so it is put back before the result is
  // compared, whatever that result is.
  ASSERT_EQ(::chdir(before->c_str()), 0);
  // The system reports the directory with links resolved, so the expected side is made canonical
  // as well.
  EXPECT_EQ(inside, std::filesystem::canonical(dir_).string());
}

TEST_F(PosixFilesTest, ExecutablePathIsThisProgramResolved) {
  const auto path = platform_.executablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, std::filesystem::canonical(*path).string());
  struct stat byPath, byProc;
  ASSERT_EQ(::stat(path->c_str(), &byPath), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &byProc), 0);
  // Equal inodes show that the path leads to the running program, not merely to some file with a
  // resolved path.
  EXPECT_EQ(byPath.st_ino, byProc.st_ino);
}

// --- Identity and time ------------------------------------------------------

TEST_F(PosixFilesTest, NewUuidsAreDistinctVersionFourInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid uuid = platform_.newUuid();
    // The version is the high half of byte 6: 0x4F >> 4 is 4. The variant is the top two bits of
    // byte 8, so 0x80 to 0xBF pass: 0xA7 >> 6 is 2.
    ASSERT_EQ(uuid.bytes[6] >> 4, 4) << "version";
    ASSERT_EQ(uuid.bytes[8] >> 6, 0b10) << "variant";
    const std::string text = uuid.toString();
    // 32 hexadecimal digits and 4 hyphens. The next check admits capital letters only, and parsing
    // has to give the same bytes back.
    ASSERT_EQ(text.size(), 36u);
    ASSERT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << text;
    ASSERT_EQ(Uuid::parse(text), uuid);
    seen.insert(text);
  }
  // A set drops repeated texts, so a single duplicate would leave fewer than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(PosixFilesTest, NowIsTheWallClockWithSubsecondPrecision) {
  // Instant holds microseconds; the reading is cut down to them.
  const auto before = std::chrono::floor<Instant::duration>(std::chrono::system_clock::now());
  const Instant now = platform_.now();
  const auto after = std::chrono::system_clock::now();
  // Without the cut, a clock at 12.3456789 s and a reading of 12.345678 s taken just after it
  // would seem out of order. The later bound needs no cut, since rounding down cannot pass it.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // Checked at compile time: one tick of Instant has to be shorter than a second.
  static_assert(std::ratio_less_v<Instant::period, std::ratio<1>>);
}

}  // namespace
}  // namespace bramble
