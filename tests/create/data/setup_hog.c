/* An image's SHELL for the setup-layer build tests, linked statically so any
 * image can hold it. "setup_hog mem N ..." touches N MiB and exits 0;
 * "setup_hog fork N ..." holds N sleeping children at once, ends them and
 * exits 0, or 1 when a fork was refused first. Both print what they held.
 * The amounts are fixed, so a build that does not hold its limits still
 * ends. Further arguments (the RUN line) are ignored. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const long n = atol(argv[2]);
  if (strcmp(argv[1], "mem") == 0) {
    for (long i = 0; i < n; ++i) {
      char* p = malloc(1 << 20);
      if (!p) {
        printf("held %ld MiB\n", i);
        return 1;
      }
      memset(p, 1, 1 << 20);
    }
    printf("held %ld MiB\n", n);
    return 0;
  }
  if (strcmp(argv[1], "fork") != 0) return 2;
  pid_t* kids = calloc((size_t)n, sizeof(pid_t));
  if (!kids) return 2;
  long held = 0;
  for (; held < n; ++held) {
    pid_t p = fork();
    if (p == 0) {
      sleep(30);
      _exit(0);
    }
    if (p < 0) break;
    kids[held] = p;
  }
  printf("held %ld processes\n", held);
  fflush(stdout);
  for (long i = 0; i < held; ++i) kill(kids[i], SIGKILL);
  return held == n ? 0 : 1;
}
