/*
 * Passes each operation to the POSIX lock and returns its error number unchanged; the two try
 * forms reduce it to a bool, so a busy lock and a real error both read as false. Both unlocks make
 * the same POSIX call.
 */
#include "prog/engine/osApiWrappers/rwLock.h"

int rwlock_init(RwLock *lock)
{
  return pthread_rwlock_init(&lock->lock, nullptr);
}

int rwlock_destroy(RwLock *lock)
{
  return pthread_rwlock_destroy(&lock->lock);
}

int rwlock_lock_read(RwLock *lock)
{
  return pthread_rwlock_rdlock(&lock->lock);
}

bool rwlock_try_lock_read(RwLock *lock)
{
  return pthread_rwlock_tryrdlock(&lock->lock) == 0;
}

int rwlock_unlock_read(RwLock *lock)
{
  return pthread_rwlock_unlock(&lock->lock);
}

int rwlock_lock_write(RwLock *lock)
{
  return pthread_rwlock_wrlock(&lock->lock);
}

bool rwlock_try_lock_write(RwLock *lock)
{
  return pthread_rwlock_trywrlock(&lock->lock) == 0;
}

int rwlock_unlock_write(RwLock *lock)
{
  return pthread_rwlock_unlock(&lock->lock);
}
