/* The floor of one enqueue's store work: take the lock, then write 300 bytes
 * the way a task file is written (temporary, fsync, rename, fsync of the
 * directory). Usage: durable_write <lock file> <directory> */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int lock = open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return 1;
  char temporary[4096], target[4096], bytes[300];
  memset(bytes, 'x', sizeof bytes);
  snprintf(temporary, sizeof temporary, "%s/.floor.tmp-%d", argv[2], (int)getpid());
  snprintf(target, sizeof target, "%s/floor-%d.json", argv[2], (int)getpid());
  int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 || write(fd, bytes, sizeof bytes) != (ssize_t)sizeof bytes || fsync(fd) != 0) return 1;
  close(fd);
  if (rename(temporary, target) != 0) return 1;
  int dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) return 1;
  close(dir);
  flock(lock, LOCK_UN);
  close(lock);
  if (write(1, "TASK_ID=0F8FAD5B-D9CB-469F-A165-70867728950E\n", 45) != 45) return 1;
  return 0;
}
