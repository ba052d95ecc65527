// The base library every script sees: global functions and the built-in classes.
#include "script/vm/svmApi.h"
#include "script/vm/svmInternal.h"

const NativeRegistration *const *svm_base_delegate_lists()
{
  return nullptr;
}

bool svm_install_base_library(SDVM *)
{
  return true;
}
