// A reader-writer lock that a thread may take again: nested read holds are counted per
// thread, and the thread that owns the write side may take it again.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "prog/engine/osApiWrappers/rwLock.h"

// A thread holding the write side must not take the read side: the read count does not
// know about the write hold and would wait for itself.
class ReentrantRwLock
{
public:
  ReentrantRwLock();
  ~ReentrantRwLock();
  ReentrantRwLock(const ReentrantRwLock &) = delete;
  ReentrantRwLock &operator=(const ReentrantRwLock &) = delete;

  void lockRead();
  void unlockRead();
  void lockWrite();
  void unlockWrite();

  // Whether the calling thread owns the write side.
  bool isWriteOwner() const;
  // The calling thread's read-hold count.
  intptr_t readCount() const;

private:
  RwLock lock;
  std::atomic<uint64_t> owner; // id of the thread holding the write side, 0 when none
  pthread_key_t readCountKey;  // value: the calling thread's read-hold count
  int32_t depth;               // write holds taken by the owner; touched by the owner only
};
