/* A stand-in worker application for the launch tests. It records what it was
 * started with (arguments, session, working directory, standard streams and
 * every other open descriptor) into the file named by
 * $BRAMBLE_TEST_WORKER_RECORD, then stays alive for
 * $BRAMBLE_TEST_WORKER_SECONDS seconds (default 0). Each start also appends
 * "start <pid>" to the file named by $BRAMBLE_TEST_WORKER_STARTS, if set, so
 * that a test can count the instances started. With $BRAMBLE_TEST_WORKER_LOCK
 * set, it holds an exclusive lock on that file while it stays alive, as the
 * real worker holds its instance lock. */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

static void describeDescriptor(FILE* out, int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = '\0';
  fprintf(out, "fd %d %s\n", fd, target);
}

int main(int argc, char** argv) {
  const char* recordPath = getenv("BRAMBLE_TEST_WORKER_RECORD");
  if (recordPath == NULL) return 3;
  char temporary[PATH_MAX];
  snprintf(temporary, sizeof temporary, "%s.tmp", recordPath);

  /* Descriptors first, before this program opens any of its own. */
  int open_fds[256];
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == NULL) return 4;
  for (struct dirent* entry; (entry = readdir(fds)) != NULL;) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd != dirfd(fds) && count < 256) open_fds[count++] = fd;
  }
  closedir(fds);

  const char* startsPath = getenv("BRAMBLE_TEST_WORKER_STARTS");
  if (startsPath != NULL) {
    FILE* starts = fopen(startsPath, "a");
    if (starts == NULL) return 6;
    fprintf(starts, "start %d\n", (int)getpid());
    fclose(starts);
  }

  FILE* out = fopen(temporary, "w");
  if (out == NULL) return 5;
  fprintf(out, "pid %d\n", (int)getpid());
  fprintf(out, "session_leader %d\n", getsid(0) == getpid());
  char cwd[PATH_MAX];
  fprintf(out, "cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  fprintf(out, "argc %d\n", argc);
  for (int i = 0; i < argc; ++i) fprintf(out, "argv %s\n", argv[i]);
  for (int i = 0; i < count; ++i) describeDescriptor(out, open_fds[i]);
  fclose(out);
  rename(temporary, recordPath);

  const char* lockPath = getenv("BRAMBLE_TEST_WORKER_LOCK");
  if (lockPath != NULL) {
    const int lock = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) return 7;
  }

  const char* seconds = getenv("BRAMBLE_TEST_WORKER_SECONDS");
  if (seconds != NULL) sleep((unsigned)atoi(seconds));
  return 0;
}
