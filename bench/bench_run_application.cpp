// Starting programs: 1000 runs of /bin/true through runApplication against Python's
// subprocess.run, both serial, each run counted only once the program has ended. Three rounds, sides interleaved, each side timed
// inside itself (the Python interpreter's own start is not counted).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "bench/benchRatio.h"
#include "launcher/host/natives/nativeDialogs.h"
#include "prog/engine/log/logCapture.h"

namespace
{
constexpr int RUNS = 1000;
constexpr int ROUNDS = 3;
constexpr const char *PROGRAM = "/bin/true";

// The pid from "Forked child process with pid N", the last such line.
int lastPid(const LogCapture &log)
{
  const std::string marker = "Forked child process with pid ";
  int pid = -1;
  for (const LogCapture::Line &line : log.lines())
    if (line.text.compare(0, marker.size(), marker) == 0)
      pid = atoi(line.text.c_str() + marker.size());
  return pid;
}

// Seconds for RUNS serial starts, each waited for until the child has ended.
double ours()
{
  return benchratio::time_once(
      [&]
      {
        for (int i = 0; i < RUNS; i++)
        {
          LogCapture log;
          if (!runApplication(PROGRAM, std::vector<std::string>{}, false, true))
          {
            fprintf(stderr, "start %d failed\n", i);
            exit(1);
          }
          // Waits for the child's end without taking it from the launcher's own waiter: a
          // process descriptor becomes readable when the process exits.
          const int pid = lastPid(log);
          const int fd = int(syscall(SYS_pidfd_open, pid, 0));
          if (fd >= 0)
          {
            pollfd ready = {fd, POLLIN, 0};
            while (poll(&ready, 1, -1) < 0 && errno == EINTR)
            {
            }
            close(fd);
          }
        }
      });
}

double python()
{
  const std::string command = "/usr/bin/python3 -c \"import subprocess, time\nt = time.perf_counter()\n"
                              "for i in range(" +
                              std::to_string(RUNS) + "):\n    assert subprocess.run(['" + PROGRAM +
                              "']).returncode == 0\nprint(time.perf_counter() - t)\"";
  FILE *p = popen(command.c_str(), "r");
  double seconds = -1;
  if (!p || fscanf(p, "%lf", &seconds) != 1)
    seconds = -1;
  if (p)
    pclose(p);
  return seconds;
}
} // namespace

int main()
{
  benchratio::Samples samples;
  for (int round = 0; round < ROUNDS; round++)
  {
    const double a = ours();
    const double b = python();
    if (b <= 0)
    {
      benchratio::record_mismatch("run_application_1000", benchratio::AT_MOST, 1.0, "python side failed");
      return 1;
    }
    printf("round %d: ours %.3f s, python %.3f s\n", round, a, b);
    samples.add(a, b);
  }
  benchratio::record("run_application_1000", samples, benchratio::AT_MOST, 1.0);
  return 0;
}
