/*
 * Implements a recursive lock on a POSIX mutex, with an owner and a depth kept beside it. Entering
 * takes the mutex first and then notes the owner, while leaving checks the owner before it touches
 * the depth or the mutex. The calls that handle several levels repeat the single ones.
 */
#include "prog/engine/osApiWrappers/critSec.h"

#include <errno.h>
#include <string.h>

static_assert(sizeof(CritSec::Held) <= sizeof(CritSec), "mutex, owner and depth fit the storage");
static_assert(sizeof(pthread_t) == sizeof(unsigned long), "the owner field holds a pthread_t");

namespace
{
unsigned long self_id()
{
  return (unsigned long)pthread_self();
}

bool held_by_caller(const CritSec *cs)
{
  // Relaxed order is enough: a thread's id is stored by that thread alone, so a stale value can
  // never look like the caller's own.
  return __atomic_load_n(&cs->held.owner, __ATOMIC_RELAXED) == self_id();
}

void note_entered(CritSec *cs)
{
  if (cs->held.depth++ == 0)
    __atomic_store_n(&cs->held.owner, self_id(), __ATOMIC_RELAXED);
}
} // namespace

int critsec_create(CritSec *cs, const char *)
{
  memset(cs->bytes, 0, sizeof(cs->bytes));
  pthread_mutexattr_t attr;
  int err = pthread_mutexattr_init(&attr);
  if (err != 0)
    return err;
  err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (err == 0)
    err = pthread_mutex_init(&cs->held.mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return err;
}

int critsec_destroy(CritSec *cs)
{
  int err = pthread_mutex_destroy(&cs->held.mutex);
  memset(cs->bytes, 0, sizeof(cs->bytes));
  return err;
}

int critsec_enter(CritSec *cs, int)
{
  int err = pthread_mutex_lock(&cs->held.mutex);
  if (err == 0)
    note_entered(cs);
  return err;
}

int critsec_leave(CritSec *cs)
{
  if (!held_by_caller(cs))
    return EPERM;
  // Cleared before the unlock, because afterwards another thread may already be storing its own id
  // here.
  if (--cs->held.depth == 0)
    __atomic_store_n(&cs->held.owner, 0ul, __ATOMIC_RELAXED);
  return pthread_mutex_unlock(&cs->held.mutex);
}

bool critsec_try_enter(CritSec *cs)
{
  if (pthread_mutex_trylock(&cs->held.mutex) != 0)
    return false;
  note_entered(cs);
  return true;
}

int critsec_leave_all(CritSec *cs)
{
  int levels = 0;
  // Ends when leave answers EPERM: a depth of 3 gives three successes and then the refusal.
  while (critsec_leave(cs) == 0)
    levels++;
  return levels;
}

void critsec_enter_n(CritSec *cs, int n)
{
  for (int i = 0; i < n; i++)
    critsec_enter(cs);
}
