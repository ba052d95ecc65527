// The launcher program.
#include "prog/orvanInclude/startup/processEntry.h"

int main(int argc, char **argv)
{
  return orvanProcessEntry(argc, argv);
}
