/*
 * Keeps one process-wide copy of the command line and the environment, and a bit per argument
 * telling whether it was used. Initialisation fills the store once and moves environ to the copy;
 * from then on, lookups and the argument list work on the copied texts, not on the system's
 * memory. A lookup is not a pure read: a match sets the option's bit in the same set that the
 * used-argument functions read and change.
 */
#include "prog/engine/startup/argStore.h"

#include <string.h>
#include <unistd.h>

#include "prog/engine/coreUtil/bitArray.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/startup/argOption.h"
#include "prog/engine/startup/processTitle.h"

namespace
{
constexpr uint32_t WORD_BITS = 32;

// A null-terminated array of text copies, all from the default heap.
struct TextArray
{
  char **items = nullptr;
  int count = 0;

  void copyFrom(char *const *src, int n)
  {
    IMemAlloc *heap = default_heap();
    items = (char **)heap->alloc(sizeof(char *) * (size_t(n) + 1));
    for (int i = 0; i < n; i++)
    {
      // A null entry becomes an empty text, so the only null in the array is the terminator at
      // items[n].
      const char *s = src[i] ? src[i] : "";
      const size_t len = strlen(s) + 1;
      items[i] = (char *)memcpy(heap->alloc(len), s, len);
    }
    items[n] = nullptr;
    count = n;
  }

  void release()
  {
    if (!items)
      return;
    IMemAlloc *heap = default_heap();
    for (int i = 0; i < count; i++)
      heap->free(items[i]);
    heap->free(items);
    items = nullptr;
    count = 0;
  }
};

int count_texts(char *const *list)
{
  int n = 0;
  while (list && list[n])
    n++;
  return n;
}

// What the process environment points at once the copy is gone at exit, so that a late
// getenv finds an empty environment instead of freed memory.
char *no_environment[] = {nullptr};

// Written only by ovs_init_argv before other threads start; read-only afterwards.
struct ArgStore
{
  TextArray args;
  TextArray env;
  BitArray used;
  bool initialised = false;

  ~ArgStore()
  {
    // Environ is replaced only while it still points at this copy, and this must come before the
    // release below resets env.items.
    if (environ == env.items && env.items)
      environ = no_environment;
    args.release();
    env.release();
    if (used.words)
      used.allocator->free(used.words);
  }
};

ArgStore arg_store;

const char *const empty_argv[] = {nullptr};
} // namespace

void ovs_init_argv(int argc, char **argv)
{
  if (arg_store.initialised)
    return;
  arg_store.initialised = true;
  if (argc < 0 || !argv)
    argc = 0;

  // Both copies come before the title code takes the memory over, because that step leaves
  // argv[1..argc) reading as empty. It is handed the system's environment array, since environ
  // already points at the copy.
  arg_store.args.copyFrom(argv, argc);
  char **systemEnv = environ;
  arg_store.env.copyFrom(systemEnv, count_texts(systemEnv));
  environ = arg_store.env.items;
  process_title_take_area(argc, argv, systemEnv);

  arg_store.used.allocator = default_heap();
  if (!bit_array_resize(arg_store.used, uint32_t(argc)))
    logerr("cannot size the used-argument set for %d arguments", argc);
}

const char *ovs_find_arg_value(const char *name, int *position, const char *def)
{
  return arg_find_value(arg_store.args.items, arg_store.args.count, &arg_store.used, name, position, def);
}

bool ovs_is_arg_used(int index)
{
  if (index == 0)
    return true;
  if (index < 0 || uint32_t(index) >= arg_store.used.bitCount)
    return false;
  // Index 37 reads bit 5 of word 1.
  return (arg_store.used.words[index / WORD_BITS] >> (index % WORD_BITS)) & 1;
}

void ovs_set_arg_used(int index, bool used)
{
  if (index <= 0 || uint32_t(index) >= arg_store.used.bitCount)
    return;
  const uint32_t mask = 1u << (index % WORD_BITS);
  if (used)
    arg_store.used.words[index / WORD_BITS] |= mask;
  else
    arg_store.used.words[index / WORD_BITS] &= ~mask;
}

int ovs_get_argc()
{
  return arg_store.args.count;
}

const char *const *ovs_get_argv()
{
  return arg_store.args.items ? arg_store.args.items : empty_argv;
}
