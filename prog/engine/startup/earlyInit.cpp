/*
 * Chains the engine's early start-up calls in a fixed order, with no guard against a second call,
 * and passes the application handle to its setter.
 */
#include "prog/engine/startup/earlyInit.h"

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/processInfo.h"
#include "prog/engine/osApiWrappers/profileTimer.h"
#include "prog/engine/startup/cpuFeatures.h"

void ovs_early_init()
{
  measure_profile_timer();
  ovs_detect_cpu_features();
  init_case_tables();
  mark_main_thread();
}

void ovs_set_app_handle(void *handle, void *)
{
  set_app_instance_handle(handle);
}
