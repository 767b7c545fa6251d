/* Runs a command N times from C clients at once (each client runs it N / C
 * times, one after another) and prints the wall time from the first start to
 * the last end in seconds, then the number of runs that failed. Each client
 * appends the command's standard output to <output-dir>/<client>.out.
 *   burst <clients> <total> <output-dir> <command> [arguments...] */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int client(int index, int runs, const char* directory, char** command) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%d.out", directory, index);
  int out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return runs;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, command[0], &actions, NULL, command, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failures;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  return failures > 255 ? 255 : failures;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: burst <clients> <total> <output-dir> <command> [arguments...]\n");
    return 2;
  }
  int clients = atoi(argv[1]);
  int total = atoi(argv[2]);
  if (clients <= 0 || total < clients) return 2;
  double start = now();
  for (int c = 0; c < clients; ++c) {
    int runs = total / clients + (c < total % clients ? 1 : 0);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(client(c, runs, argv[3], argv + 4));
  }
  int failures = 0;
  for (int c = 0; c < clients; ++c) {
    int status = 0;
    if (wait(&status) < 0 || !WIFEXITED(status)) return 1;
    failures += WEXITSTATUS(status);
  }
  printf("%.6f %d\n", now() - start, failures);
  return 0;
}
