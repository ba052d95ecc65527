// A script world without VMs: its heap and shared state, built and torn down in the
// order the embedding interface uses. Hosts of the object model alone (the compiler's
// tests, the demo) hold one of these.
#pragma once

#include "script/vm/sharedState.h"

// Null when a delegate registration list holds an invalid type-mask text.
VmSharedState *create_script_world(const NativeRegistration *const delegateLists[DD_COUNT] = nullptr);
// Tears the shared state down (collecting everything), frees it, then the heap.
void destroy_script_world(VmSharedState *&ss);

class ScriptWorld
{
public:
  explicit ScriptWorld(const NativeRegistration *const delegateLists[DD_COUNT] = nullptr) : ss(create_script_world(delegateLists))
  {
  }
  ~ScriptWorld() { destroy_script_world(ss); }
  ScriptWorld(const ScriptWorld &) = delete;
  ScriptWorld &operator=(const ScriptWorld &) = delete;

  VmSharedState *get() const { return ss; }
  VmSharedState *operator->() const { return ss; }

private:
  VmSharedState *ss;
};
