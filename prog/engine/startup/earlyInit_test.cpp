/*
 * Runs the start-up sequence in a forked child, so that the main-thread mark, the tables and the
 * description it leaves do not reach the test process, and checks each effect there. The
 * application handle is tested in the test process itself and is set back to null at the end.
 */
#include "prog/engine/startup/earlyInit.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <thread>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/processInfo.h"
#include "prog/engine/startup/cpuFeatures.h"
#include "prog/engine/startup/forkedChild_test.h"

TEST(EarlyInit, RunsTheStartupSteps)
{
  const std::string failures = startup_test::run_in_child(
      [](startup_test::ChildChecks &c)
      {
        c.expect(get_main_thread_id() == 0, "no main thread before");
        ovs_early_init();
        c.expect(get_main_thread_id() == get_current_thread_id(), "calling thread is the main thread");
        c.expect(*main_thread_flag(), "main-thread flag set");
        // Starts as true, so the check fails unless the worker read a false flag; join makes its
        // write visible here.
        bool workerFlag = true;
        std::thread([&] { workerFlag = *main_thread_flag(); }).join();
        c.expect(!workerFlag, "worker is not the main thread");
        c.expect(strcmp(ovs_get_cpu_description(), "n/a") != 0, "processor described");
        c.expect(upper_case_table['a'] == 'A' && lower_case_table['Q'] == 'q', "case tables ready");
      });
  EXPECT_EQ(failures, "");
}

TEST(EarlyInit, AppHandleIsStored)
{
  int token = 0;
  ovs_set_app_handle(&token, &token);
  EXPECT_EQ(get_app_instance_handle(), &token);
  ovs_set_app_handle(nullptr);
  EXPECT_EQ(get_app_instance_handle(), nullptr);
}
