// Demo step: a script world's shared state, a table, class and instance graph with
// a cycle, what collectGarbage finds, and the VM heap's cached blocks.
#include "script/vm/scriptWorld.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdTable.h"

#include <stdio.h>
#include <string>

bool run_script_vm_demo(const std::string &)
{
  printf("  script VM object model:\n");
  ScriptWorld world;
  VmSharedState *ss = world.get();
  if (!ss)
    return false;
  printf("    world built: %u strings interned, %d default delegate classes\n", ss->strings.stringCount, int(DD_COUNT));

  // A class with a field, an instance of it and a table; the table and the instance
  // point at each other, and nothing else holds them.
  // The host keeps the class through a host reference: only roots survive a collection.
  SDClass *cls = SDClass::create(ss, nullptr, nullptr);
  tagSDObject clsValue = make_object(SDTYPE_CLASS, cls);
  ss->hostRefs.addRef(clsValue);
  cls->newSlot(ss, make_string(ss, "owner"), make_null(), false);
  {
    SDInstance *inst = SDInstance::create(cls, nullptr);
    ValueRef instHold(make_object(SDTYPE_INSTANCE, inst));
    SDTable *table = SDTable::create(ss, 4);
    ValueRef tableHold(make_table_value(table));
    table->newSlot(make_string(ss, "item"), instHold.value);
    table->newSlot(make_string(ss, "count"), make_integer(1));
    assign_value(inst->fields()[0], tableHold.value);
    printf("    class locked with identity %llu; table holds %u keys in %u nodes\n", (unsigned long long)cls->locked,
           table->usedCount, table->nodeCount());
  }
  int64_t freed = ss->collectGarbage(nullptr);
  printf("    collectGarbage found %lld unreachable objects (the instance and the table)\n", (long long)freed);
  int64_t again = ss->collectGarbage(nullptr);
  printf("    a second collection finds %lld; the class is still held by its host reference\n", (long long)again);
  ss->hostRefs.release(clsValue);
  printf("    dropping the host reference frees the class by its count: a collection then finds %lld\n",
         (long long)ss->collectGarbage(nullptr));

  printf("    VM heap cached blocks per size class:");
  int cached = 0;
  for (int k = 0; k < vmheap::CLASS_COUNT; k++)
    if (uint32_t n = svm_heap_cached_count(ss->heap, k))
    {
      printf(" %dB:%u", 8 * (k + 1), n);
      cached += int(n);
    }
  printf(" (%d blocks)\n", cached);
  return freed == 2 && again == 0;
}
