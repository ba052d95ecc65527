// The link-time wrapper of svm_release_ref that the tests' fixture reads: every release
// made off the main thread is counted.
#include "launcher/host/script/hostTestUtil.h"

extern "C" bool __real__Z15svm_release_refP4SDVMPK11tagSDObject(SDVM *vm, const tagSDObject *handle);

extern "C" bool __wrap__Z15svm_release_refP4SDVMPK11tagSDObject(SDVM *vm, const tagSDObject *handle)
{
  if (!*main_thread_flag())
    ++hosttest::releasesOffMainThread();
  return __real__Z15svm_release_refP4SDVMPK11tagSDObject(vm, handle);
}
