// A script value held by one host reference that is released explicitly, never by a
// destructor: registries that may outlive their VM (process-exit destruction) free their
// memory without touching a VM that may be closed.
#pragma once

#include "script/vm/svmApi.h"

namespace Sdbind
{
struct HeldRef
{
  tagSDObject handle{};

  static HeldRef hold(SDVM *vm, const tagSDObject &h)
  {
    HeldRef held{h};
    svm_add_ref(vm, &held.handle);
    return held;
  }
  void release(SDVM *vm)
  {
    svm_release_ref(vm, &handle);
    handle = tagSDObject{};
  }
  bool isNull() const { return handle.type == SDTYPE_NULL; }
};
} // namespace Sdbind
