/*
 * Builds a shared state on a heap of its own and tears both down; a failed init takes the same
 * teardown path before null is returned.
 */
#include "script/vm/scriptWorld.h"

VmSharedState *create_script_world(const NativeRegistration *const delegateLists[DD_COUNT])
{
  VmHeap *heap = nullptr;
  svm_heap_create(heap);
  VmSharedState *ss = heap_new<VmSharedState>(heap, heap);
  if (!ss->init(delegateLists))
  {
    destroy_script_world(ss);
    return nullptr;
  }
  return ss;
}

void destroy_script_world(VmSharedState *&ss)
{
  if (!ss)
    return;
  // Read first, because the pointer lives in the object about to be deleted.
  VmHeap *heap = ss->heap;
  heap_delete(heap, ss);
  svm_heap_destroy(heap);
  ss = nullptr;
}
