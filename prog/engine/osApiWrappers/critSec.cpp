#include "prog/engine/osApiWrappers/critSec.h"

#include <string.h>

int critsec_create(CritSec *cs, const char *)
{
  pthread_mutexattr_t attr;
  int err = pthread_mutexattr_init(&attr);
  if (err != 0)
    return err;
  err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (err == 0)
    err = pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return err;
}

int critsec_destroy(CritSec *cs)
{
  int err = pthread_mutex_destroy(&cs->mutex);
  memset(cs->bytes, 0, sizeof(cs->bytes));
  return err;
}

int critsec_enter(CritSec *cs, int)
{
  return pthread_mutex_lock(&cs->mutex);
}

int critsec_leave(CritSec *cs)
{
  return pthread_mutex_unlock(&cs->mutex);
}

bool critsec_try_enter(CritSec *cs)
{
  return pthread_mutex_trylock(&cs->mutex) == 0;
}

int critsec_leave_all(CritSec *cs)
{
  // A recursive mutex refuses to be unlocked by a thread that no longer holds it,
  // which is how the loop knows it has left every level.
  int levels = 0;
  while (pthread_mutex_unlock(&cs->mutex) == 0)
    levels++;
  return levels;
}

void critsec_enter_n(CritSec *cs, int n)
{
  for (int i = 0; i < n; i++)
    pthread_mutex_lock(&cs->mutex);
}
