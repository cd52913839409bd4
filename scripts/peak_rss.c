/* Runs a shell command and reports its peak resident memory, so that the
 * figure is the command's own and not that of the program that started it
 * (a child's peak includes what its parent had mapped before exec).
 * Usage: peak_rss COMMAND   -> the command's output, then on standard error
 * a last line "peak_rss_kib N". Exits with the command's status. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: peak_rss COMMAND\n", stderr);
    return 2;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", argv[1], (char*)NULL);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
  fprintf(stderr, "peak_rss_kib %ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
