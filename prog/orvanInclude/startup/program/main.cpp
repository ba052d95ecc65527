// The launcher program.
#include "launcher/host/process/launcherWiring.h"
#include "prog/orvanInclude/startup/processEntry.h"

int main(int argc, char **argv)
{
  wireLauncherParts();
  return orvanProcessEntry(argc, argv);
}
