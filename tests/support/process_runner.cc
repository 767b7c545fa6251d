/*
 * Starts child processes for tests, collects what they print, and handles temporary files. A
 * spawned child writes to two pipes, which wait() drains before it collects the exit status;
 * whichever of wait() and running() reaps the child first stores that status for the other. A
 * second kind of child is forked to sit on a file lock and reports over a pipe of its own once it
 * has it. Destructors kill and reap children still there, and delete temporary directories with
 * errors ignored.
 */
#include "support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bramble::testing {
namespace {

// Removals run before additions, so a name in both `unset` and `set` ends up set. Each entry is
// split at its first '=': "A=b=c" gives the name "A" and the value "b=c".
std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& name : options.unset) variables.erase(name);
  for (const auto& [name, value] : options.set) variables[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

// The result points into `texts`, which must stay alive and unchanged while it is used. The
// closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so the child keeps only descriptors 1 and
  // 2 and not the original pipe ends.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(options);
  auto argp = pointers(args);
  auto envp = pointers(env);
  const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must let go of the write ends, or the reads in wait() would never see the end of
  // the pipes.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
}

ChildProcess::~ChildProcess() {
  // A stored status means the child is already reaped and its pid may belong to another process,
  // so it must not be signalled.
  if (!exitStatus_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool ChildProcess::running() {
  if (exitStatus_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

RunResult ChildProcess::wait() {
  RunResult result;
  // Both pipes are polled together: reading one to its end first could hang once the child blocks
  // on the other, full one.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // running() may have reaped the child already, and a second waitpid could not get the status
  // again.
  if (!exitStatus_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.status = *exitStatus_;
  return result;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  ChildProcess child(argv, options);
  return child.wait();
}

TemporaryDirectory::TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bramble-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

LockHoldingChild::LockHoldingChild(const std::string& path, std::optional<int> becomeUser) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the parent may have threads.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // Without LOCK_NB this blocks while another process holds the lock, and the parent's
    // constructor waits with it.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    // The group goes first, since setgid would be refused once root is given up. The lock, already
    // taken, survives the change of user.
    if (becomeUser && (::setgid(*becomeUser) != 0 || ::setuid(*becomeUser) != 0)) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child exits early, the last write end closes and read returns 0, so `holding_` stays
  // false.
  holding_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
}

void LockHoldingChild::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second call, such as the destructor's, do nothing.
  pid_ = -1;
  holding_ = false;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the symlink test the permissions of a directory
    // outside the tree could be changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace bramble::testing
