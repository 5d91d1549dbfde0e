// Start-up times of several commands measured in interleaved rounds: each round runs every command
// once (starting with a different one each round), so a change in the machine's load touches all of
// them alike. Prints, for each, the median wall time and the median CPU time (user + system) of
// its runs. A command is one string of words separated by single spaces (no quoting).
//
//   spawn_times ROUNDS WARMUP-ROUNDS 'command args...' ['command args...' ...]
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static char** split_words(const char* text) {
  char* copy = strdup(text);
  size_t count = 1;
  for (const char* c = text; *c; ++c) count += *c == ' ';
  char** words = calloc(count + 1, sizeof *words);
  size_t n = 0;
  for (char* word = strtok(copy, " "); word; word = strtok(NULL, " ")) words[n++] = word;
  return words;
}

static double median(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, by_value);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s ROUNDS WARMUP-ROUNDS 'command args...' ...\n", argv[0]);
    return 2;
  }
  int rounds = atoi(argv[1]), warmup = atoi(argv[2]), n = argc - 3;
  if (rounds < 1 || warmup < 0) {
    fprintf(stderr, "ROUNDS must be at least 1 and WARMUP-ROUNDS at least 0\n");
    return 2;
  }
  char*** commands = calloc((size_t)n, sizeof *commands);
  for (int i = 0; i < n; ++i) commands[i] = split_words(argv[3 + i]);
  double* wall = calloc((size_t)n * (size_t)rounds, sizeof *wall);
  double* cpu = calloc((size_t)n * (size_t)rounds, sizeof *cpu);

  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

  for (int round = -warmup; round < rounds; ++round) {
    for (int k = 0; k < n; ++k) {
      int i = (k + (round < 0 ? 0 : round)) % n;
      double start = now_ms();
      pid_t pid;
      if (posix_spawnp(&pid, commands[i][0], &quiet, NULL, commands[i], environ) != 0) {
        fprintf(stderr, "cannot start: %s\n", argv[3 + i]);
        return 1;
      }
      int status;
      struct rusage usage;
      wait4(pid, &status, 0, &usage);
      double elapsed = now_ms() - start;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "failed (status %d): %s\n", status, argv[3 + i]);
        return 1;
      }
      if (round < 0) continue;
      wall[i * rounds + round] = elapsed;
      cpu[i * rounds + round] = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
  }
  for (int i = 0; i < n; ++i)
    printf("%s\t%.2f\t%.2f\n", argv[3 + i], median(wall + i * rounds, rounds),
           median(cpu + i * rounds, rounds));
  return 0;
}
