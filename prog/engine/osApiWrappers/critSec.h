// The engine's recursive critical section over a POSIX mutex, and its scoped guard.
#pragma once

#include <pthread.h>

// Storage of one recursive mutex. The thread that holds it may enter again; every
// enter needs one leave.
struct CritSec
{
  struct Held
  {
    pthread_mutex_t mutex;
    // The holder and its depth, so that leaving a critical section the caller does
    // not hold is refused without asking the mutex to unlock for a stranger.
    unsigned long owner; // pthread_t of the holder, 0 when free; read by other threads atomically
    int depth;           // written only by the holder
  };
  union
  {
    Held held;
    unsigned char bytes[64];
  };
};
static_assert(sizeof(CritSec) == 64, "a CritSec is 64 bytes of storage");

// The name is for the reader of the code only. 0 or the POSIX error number.
int critsec_create(CritSec *cs, const char *name);
// Destroys the mutex and zeroes the storage. 0 or the POSIX error number.
int critsec_destroy(CritSec *cs);
// The second argument is accepted for callers that pass a wait hint; it is not used.
int critsec_enter(CritSec *cs, int = 0);
int critsec_leave(CritSec *cs);
// True when entered without waiting.
bool critsec_try_enter(CritSec *cs);

// Leaves every level the calling thread holds and answers how many there were;
// critsec_enter_n takes the same depth back.
int critsec_leave_all(CritSec *cs);
void critsec_enter_n(CritSec *cs, int n);

// Holds a critical section for its scope; a null pointer guards nothing.
class ScopedCritSec
{
public:
  explicit ScopedCritSec(CritSec *cs) : critSec(cs)
  {
    if (critSec)
      critsec_enter(critSec);
  }
  explicit ScopedCritSec(CritSec &cs) : ScopedCritSec(&cs) {}
  ~ScopedCritSec()
  {
    if (critSec)
      critsec_leave(critSec);
  }
  ScopedCritSec(const ScopedCritSec &) = delete;
  ScopedCritSec &operator=(const ScopedCritSec &) = delete;

private:
  CritSec *critSec;
};
