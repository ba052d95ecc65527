/*
 * Adds re-entry to a plain RwLock. Write ownership is an atomic thread id plus a depth that the
 * owner alone changes; read holds are counted in a thread-specific value, so only a thread's
 * outermost hold touches the RwLock. A read taken by the write owner is counted too, but marked so
 * that it neither takes nor releases the lock.
 */
#include "prog/engine/ioSys/reentrantRwLock.h"

#include "prog/engine/log/log.h"

namespace
{
// The outermost read hold of a write owner takes nothing from the RwLock (the write side
// already excludes everyone); this bit of the per-thread value remembers that, so the
// matching release does not unlock the write side.
constexpr intptr_t READ_COVERED_BY_WRITE = intptr_t(1) << (sizeof(intptr_t) * 8 - 2);

uint64_t current_thread_id()
{
  return uint64_t(pthread_self());
}
} // namespace

ReentrantRwLock::ReentrantRwLock() : owner(0), depth(0)
{
  rwlock_init(&lock);
  pthread_key_create(&readCountKey, nullptr);
}

ReentrantRwLock::~ReentrantRwLock()
{
  pthread_key_delete(readCountKey);
  rwlock_destroy(&lock);
}

bool ReentrantRwLock::isWriteOwner() const
{
  // Relaxed order is enough: only the calling thread stores its own id, so whatever else it sees,
  // another id or 0, compares unequal.
  return owner.load(std::memory_order_relaxed) == current_thread_id();
}

intptr_t ReentrantRwLock::readCount() const
{
  return intptr_t(pthread_getspecific(readCountKey)) & ~READ_COVERED_BY_WRITE;
}

void ReentrantRwLock::lockWrite()
{
  if (!isWriteOwner())
  {
    rwlock_lock_write(&lock);
    owner.store(current_thread_id(), std::memory_order_relaxed);
  }
  depth++;
}

void ReentrantRwLock::unlockWrite()
{
  if (!isWriteOwner())
  {
    logerr("ReentrantRwLock: write side released by a thread that does not hold it");
    return;
  }
  if (--depth > 0)
    return;
  // Cleared while the lock is still held; done after the unlock, it could wipe the id of the next
  // writer.
  owner.store(0, std::memory_order_relaxed);
  rwlock_unlock_write(&lock);
}

void ReentrantRwLock::lockRead()
{
  intptr_t value = intptr_t(pthread_getspecific(readCountKey));
  if (value == 0)
  {
    if (isWriteOwner())
      value = READ_COVERED_BY_WRITE;
    else
      rwlock_lock_read(&lock);
  }
  // An owner's first read stores the mark plus 1, and a nested one the mark plus 2.
  pthread_setspecific(readCountKey, reinterpret_cast<void *>(value + 1));
}

void ReentrantRwLock::unlockRead()
{
  intptr_t value = intptr_t(pthread_getspecific(readCountKey));
  intptr_t count = value & ~READ_COVERED_BY_WRITE;
  if (count == 0)
  {
    logerr("ReentrantRwLock: read side released by a thread that does not hold it");
    return;
  }
  if (count > 1)
  {
    pthread_setspecific(readCountKey, reinterpret_cast<void *>(value - 1));
    return;
  }
  pthread_setspecific(readCountKey, nullptr);
  if (!(value & READ_COVERED_BY_WRITE))
    rwlock_unlock_read(&lock);
}
