/* The floor for one status query: open and lock a file, read a record-sized
 * file and write it to standard output. Nothing a real query could skip. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int lock = open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return 1;
  int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char buffer[300];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0 || write(1, buffer, (size_t)n) != n) return 1;
  close(fd);
  flock(lock, LOCK_UN);
  close(lock);
  return 0;
}
