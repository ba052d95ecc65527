// Until the job managers exist nothing initialises them, so the core count they
// know is 0. Replaced by the job managers' own implementation.
#include "prog/engine/osApiWrappers/cpuJobs.h"

int cpujobs_get_core_count()
{
  return 0;
}
