// The engine's reader-writer lock over a POSIX reader-writer lock with default
// attributes. Results are 0 or the POSIX error number.
#pragma once

#include <pthread.h>

struct RwLock
{
  pthread_rwlock_t lock;
};

int rwlock_init(RwLock *lock);
int rwlock_destroy(RwLock *lock);

int rwlock_lock_read(RwLock *lock);
// True when taken without waiting.
bool rwlock_try_lock_read(RwLock *lock);
int rwlock_unlock_read(RwLock *lock);

int rwlock_lock_write(RwLock *lock);
// True when taken without waiting.
bool rwlock_try_lock_write(RwLock *lock);
int rwlock_unlock_write(RwLock *lock);
