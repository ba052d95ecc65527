// The launcher program.
#include "launcher/host/process/launcherWiring.h"
#include "prog/orvanInclude/startup/processEntry.h"

#include <malloc.h>

int main(int argc, char **argv)
{
  // Most of the program's threads are the downloader's (web-seed requests, libtorrent's
  // network and disk threads), each allocating a little at a time. With an arena of its
  // own for each, every thread keeps the pages of its own high-water mark and an install
  // holds some 2 MiB more than two shared arenas need.
  mallopt(M_ARENA_MAX, 2);
  wireLauncherParts();
  return orvanProcessEntry(argc, argv);
}
