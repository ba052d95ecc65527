// The process-wide delayed-action queue and the idle-cycle list.
#include "prog/engine/coreUtil/delayedAction.h"

#include <atomic>
#include <mutex>
#include <string.h>

#include "prog/engine/log/instrumentation.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/osSleep.h"
#include "prog/engine/osApiWrappers/profileTimer.h"
#include "prog/engine/osApiWrappers/timeBase.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ORVAN_POISON_FREE_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVAN_POISON_FREE_BLOCKS 1
#endif
#endif
#if defined(ORVAN_POISON_FREE_BLOCKS)
#include <sanitizer/asan_interface.h>
#endif

delayed_action_lag_cb_t delayed_action_lag_cb = report_delayed_action_lag;

namespace
{
constexpr const char *DEFAULT_ACTION_NAME = "DelayedAction";
constexpr int LAG_CHANNEL = log_channel_code("LAG ");
// Entries the normal list can hold before its first growth.
constexpr uint32_t INITIAL_NORMAL_CAPACITY = 8;
// Actions longer than 1/LAG_REPORT_DIVISOR s go to the lag callback; those shorter
// than 1/LAG_NOTE_DIVISOR s are not looked at further.
constexpr uint64_t LAG_REPORT_DIVISOR = 10;
constexpr uint64_t LAG_NOTE_DIVISOR = 10000;

struct QueueEntry
{
  DelayedAction *action;
  delayed_callback cb;
  void *arg;
  const char *name;
};
static_assert(sizeof(QueueEntry) == 32 || sizeof(void *) != 8, "queue entries are four pointers");

struct IdlePair
{
  idle_cycle_func fn;
  void *arg;
  bool operator==(const IdlePair &o) const { return fn == o.fn && arg == o.arg; }
};

// A growable array of trivially copyable items on an engine heap. Capacity grows
// 0 -> 1, doubles while below DOUBLE_BELOW, then by half.
template <typename T, uint32_t DOUBLE_BELOW> class HeapArray
{
public:
  T *data = nullptr;
  IMemAlloc *heap = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  explicit HeapArray(IMemAlloc *h) : heap(h) {}
  HeapArray(const HeapArray &) = delete;
  HeapArray &operator=(const HeapArray &) = delete;
  ~HeapArray() { release(); }

  void release()
  {
    if (data)
      heap->free(data);
    data = nullptr;
    count = capacity = 0;
  }

  void reserve(uint32_t cap)
  {
    if (cap <= capacity)
      return;
    data = static_cast<T *>(heap->realloc(data, size_t(cap) * sizeof(T)));
    capacity = cap;
  }

  void push_back(const T &v)
  {
    if (count == capacity)
      reserve(next_capacity(capacity, count + 1));
    data[count++] = v;
  }

  void append(const T *items, uint32_t n)
  {
    if (n == 0)
      return;
    if (count + n > capacity)
      reserve(next_capacity(capacity, count + n));
    memcpy(static_cast<void *>(data + count), items, size_t(n) * sizeof(T));
    count += n;
  }

  void insert_front(const T *items, uint32_t n)
  {
    if (n == 0)
      return;
    if (count + n > capacity)
      reserve(next_capacity(capacity, count + n));
    memmove(static_cast<void *>(data + n), data, size_t(count) * sizeof(T));
    memcpy(static_cast<void *>(data), items, size_t(n) * sizeof(T));
    count += n;
  }

  void erase(uint32_t at)
  {
    memmove(static_cast<void *>(data + at), data + at + 1, size_t(count - at - 1) * sizeof(T));
    count--;
  }

  // Hands the buffer over to `to` (which must be empty) and leaves this one empty.
  void move_to(HeapArray &to)
  {
    to.release();
    to.data = data;
    to.heap = heap;
    to.count = count;
    to.capacity = capacity;
    data = nullptr;
    count = capacity = 0;
  }

private:
  static uint32_t next_capacity(uint32_t cap, uint32_t needed)
  {
    while (cap < needed)
      cap = cap == 0 ? 1 : cap < DOUBLE_BELOW ? cap * 2 : cap + (cap + 1) / 2;
    return cap;
  }
};

// The queue's lock, taken again by the thread that holds it when a precondition, asked
// with the lock held, posts or cancels. Only the holder writes its own mark into
// `owner`, so another thread never reads its own there.
class QueueMutex
{
public:
  void lock()
  {
    const void *self = &thread_mark;
    if (owner.load(std::memory_order_relaxed) == self)
    {
      depth++;
      return;
    }
    mutex.lock();
    owner.store(self, std::memory_order_relaxed);
    depth = 1;
  }
  void unlock()
  {
    if (--depth > 0)
      return;
    owner.store(nullptr, std::memory_order_relaxed);
    mutex.unlock();
  }

private:
  static thread_local char thread_mark;
  std::mutex mutex;
  std::atomic<const void *> owner{nullptr};
  int depth = 0;
};
thread_local char QueueMutex::thread_mark;

using EntryList = HeapArray<QueueEntry, 128>;
using IdleList = HeapArray<IdlePair, 256>;

struct DelayedActionQueue
{
  EntryList normal{default_heap()};
  EntryList buffered{default_heap()};
  // Entries taken out of the normal list during a pass become holes (no action, no
  // callback: never a posted entry) and are squeezed out once the outermost pass
  // ends. Erasing each one would move the whole rest of the list per action, and
  // positions stay valid for a pass that an action starts from inside another.
  uint32_t holes = 0;
  int passDepth = 0;
  QueueMutex lock; // guards normal, buffered, holes, passDepth and the idle-cycle list
  std::atomic<int> quotaUsec{DEFAULT_DELAYED_ACTIONS_QUOTA_USEC};

  DelayedActionQueue() { normal.reserve(INITIAL_NORMAL_CAPACITY); }
  ~DelayedActionQueue()
  {
    // Whatever is still queued at exit is destroyed unrun; callbacks own nothing.
    for (EntryList *list : {&normal, &buffered})
      for (uint32_t i = 0; i < list->count; i++)
        delete list->data[i].action;
    normal.release();
    buffered.release();
  }
};

bool is_hole(const QueueEntry &e)
{
  return !e.action && !e.cb;
}

void make_hole(DelayedActionQueue &q, uint32_t at)
{
  q.normal.data[at] = {};
  q.holes++;
}

uint32_t live_normal_count(const DelayedActionQueue &q)
{
  return q.normal.count - q.holes;
}

// Called with the lock held, outside any pass.
void squeeze_holes(DelayedActionQueue &q)
{
  if (q.holes == 0)
    return;
  if (q.holes == q.normal.count) // a pass that ran everything leaves nothing to move
  {
    q.normal.count = 0;
    q.holes = 0;
    return;
  }
  uint32_t to = 0;
  for (uint32_t from = 0; from < q.normal.count; from++)
    if (!is_hole(q.normal.data[from]))
      q.normal.data[to++] = q.normal.data[from];
  q.normal.count = to;
  q.holes = 0;
}

DelayedActionQueue &queue()
{
  static DelayedActionQueue q;
  return q;
}

IdleList &idle_list()
{
  static IdleList list{default_heap()};
  return list;
}

class QueueLock
{
public:
  explicit QueueLock(DelayedActionQueue &q) : cs(&q.lock) { cs->lock(); }
  ~QueueLock() { cs->unlock(); }
  QueueLock(const QueueLock &) = delete;
  QueueLock &operator=(const QueueLock &) = delete;

private:
  QueueMutex *cs;
};

int64_t default_ref_ticks()
{
  return ref_time_ticks();
}
// The processor's time-stamp counter: reading it costs almost nothing, so every
// action can be measured. Elsewhere the reference clock stands in, counted at the
// same nanosecond rate the profile timer assumes until it is calibrated.
uint64_t default_cycle_ticks()
{
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return uint64_t(ref_time_ticks());
#endif
}

std::atomic<int64_t (*)()> ref_ticks_fn{default_ref_ticks};
std::atomic<uint64_t (*)()> cycle_ticks_fn{default_cycle_ticks};

void post_entry(bool to_buffered, const QueueEntry &e)
{
  if (!e.action && !e.cb)
    return;
  DelayedActionQueue &q = queue();
  QueueLock guard(q);
  (to_buffered ? q.buffered : q.normal).push_back(e);
}

// Entries that answered "not ready" in this pass are not asked again; an entry
// without an action (a callback) is always ready. Called with the lock held;
// the precondition may post, so the count is read afresh on every step. `askedOthers`
// tells whether another entry's precondition ran before the one taken.
bool take_ready_entry(DelayedActionQueue &q, uint32_t &pos, QueueEntry &out, bool &askedOthers)
{
  askedOthers = false;
  for (; pos < q.normal.count; pos++)
  {
    const QueueEntry &e = q.normal.data[pos];
    if (is_hole(e))
      continue;
    if (e.action && !e.action->precondition())
    {
      askedOthers = true;
      continue;
    }
    out = q.normal.data[pos];
    make_hole(q, pos);
    return true;
  }
  return false;
}

// The counter and its rate as one pass reads them: taken once at the pass's start, and
// the default counter read inline.
struct PassClock
{
  uint64_t (*cycles)() = cycle_ticks_fn.load();
  uint64_t freq = profile_ticks_frequency();
  uint32_t zone = 0;

  uint64_t read() const { return cycles == default_cycle_ticks ? default_cycle_ticks() : cycles(); }
};

// Runs and destroys the entry that started at counter tick `t0` (its own precondition
// included) and answers the tick at its end: the whole is the entry's time.
uint64_t run_entry(const QueueEntry &e, uint64_t t0, const PassClock &clock)
{
  uint64_t t1;
  {
    ProfilerScopedEvent z(clock.zone);
    if (e.action)
      e.action->performAction();
    else
      e.cb(e.arg);
    delete e.action;
    t1 = clock.read();
    const uint64_t t = t1 - t0;
    const uint64_t freq = clock.freq;
    if (t <= freq / LAG_NOTE_DIVISOR)
      return t1;
    if (instrumentation_flags.load(std::memory_order_relaxed) & PROFILER_FLAG_ACTION_NAMES)
      profiler_annotate_name();
    if (t > freq / LAG_REPORT_DIVISOR)
    {
      const delayed_action_lag_cb_t cb = delayed_action_lag_cb;
      if (cb)
        cb(e.name, float(double(t) * 1000.0 / double(freq)));
    }
  }
  return t1;
}

// How many counter ticks of a pass surely take less than `quota_usec` of reference
// time: the counter runs at least half as fast as the rate the profile timer holds
// for it (calibrated at start-up, else a 1 GHz guess that every processor with the
// counter exceeds). Before that many ticks have passed the reference clock need not
// be read; 0 when either clock is a substitute, which is then read after every action.
uint64_t quota_free_ticks(int quota_usec)
{
  if (ref_ticks_fn.load() != default_ref_ticks || cycle_ticks_fn.load() != default_cycle_ticks || quota_usec <= 0)
    return 0;
  return uint64_t(quota_usec) * (profile_ticks_per_usec() / 2);
}

void perform_delayed_actions(DelayedActionQueue &q)
{
  q.lock.lock();
  if (live_normal_count(q) == 0)
  {
    // Buffered entries join here and run no earlier than the next pass.
    q.normal.append(q.buffered.data, q.buffered.count);
    q.buffered.count = 0;
    q.lock.unlock();
    return;
  }

  static uint32_t zone = 0;
  if (!zone)
    zone = profiler_create_event(nullptr, __LINE__, 0, "perform_delayed_actions", 0);
  ProfilerScopedEvent z(zone);
  q.passDepth++;

  uint32_t pos = 0;
  QueueEntry e;
  int performed = 0;
  int64_t runStart = 0;
  uint64_t tickStart = 0, tick = 0, freeTicks = 0;
  PassClock clock;
  bool overQuota = false, askedOthers = false;
  int elapsedUsec = 0;
  while (take_ready_entry(q, pos, e, askedOthers))
  {
    q.lock.unlock();
    if (performed == 0)
    {
      static uint32_t actionZone = 0;
      if (!actionZone)
        actionZone = profiler_create_event(nullptr, __LINE__, 0, "delayed_action", 0);
      clock.zone = actionZone;
      runStart = ref_ticks_fn.load()();
      tick = tickStart = clock.read();
      freeTicks = quota_free_ticks(q.quotaUsec.load());
    }
    else if (askedOthers)
      tick = clock.read(); // other entries' preconditions are not this one's time
    // One counter reading ends an action and starts the next.
    tick = run_entry(e, tick, clock);
    performed++;

    if (tick - tickStart >= freeTicks)
    {
      const int quota = q.quotaUsec.load();
      elapsedUsec = int(ref_ticks_to_usec(ref_ticks_fn.load()() - runStart));
      if (elapsedUsec > quota)
      {
        q.lock.lock();
        overQuota = true;
        break;
      }
    }
    q.lock.lock();
  }

  const int leftNormal = int(live_normal_count(q));
  const int leftBuffered = int(q.buffered.count);
  if (--q.passDepth == 0)
    squeeze_holes(q);
  q.normal.append(q.buffered.data, q.buffered.count);
  q.buffered.count = 0;
  q.lock.unlock();

  if (overQuota)
    logwarn("stop perform_delayed_actions() after %d actions performed for %d usec; quota is %d usec; actions left in list: "
            "%d normal and %d buffered",
            performed, elapsedUsec, q.quotaUsec.load(), leftNormal, leftBuffered);
}

// Runs the wrapped action on the main thread and raises the poster's flag last,
// after which the poster may return: nothing here touches the flag afterwards.
class SyncDoWaitAction final : public DelayedAction
{
public:
  SyncDoWaitAction(DelayedAction *a, std::atomic<bool> *done_flag) : action(a), done(done_flag) {}
  ~SyncDoWaitAction() override
  {
    // Destroyed unrun (at exit): the wrapped action is still ours.
    delete action;
  }
  void performAction() override
  {
    if (action)
      action->performAction();
    delete action;
    action = nullptr;
    done->store(true, std::memory_order_release);
  }

private:
  DelayedAction *action;
  std::atomic<bool> *done;
};
constexpr size_t BLOCK_GRANULE = 16;
constexpr size_t BLOCK_CLASSES = delayed_action_blocks::MAX_POOLED_SIZE / BLOCK_GRANULE;
// What one thread may keep: a full pass of ten thousand small actions, not more.
constexpr size_t MAX_CACHED_BYTES_PER_THREAD = 256 * 1024;

struct FreeBlock
{
  FreeBlock *next;
};

// Trivially destructible, so frees made after the thread's teardown (exit handlers
// destroying queued actions) can still read `tornDown` and go to the heap.
struct BlockCache
{
  FreeBlock *heads[BLOCK_CLASSES];
  size_t bytes;
  bool drainRegistered;
  bool tornDown;
};
constinit thread_local BlockCache block_cache{};

void poison_block([[maybe_unused]] void *p, [[maybe_unused]] size_t size)
{
#if defined(ORVAN_POISON_FREE_BLOCKS)
  ASAN_POISON_MEMORY_REGION(p, size);
#endif
}
void unpoison_block([[maybe_unused]] void *p, [[maybe_unused]] size_t size)
{
#if defined(ORVAN_POISON_FREE_BLOCKS)
  ASAN_UNPOISON_MEMORY_REGION(p, size);
#endif
}

// Hands the thread's cached blocks back to the heap when the thread ends.
struct BlockCacheDrain
{
  ~BlockCacheDrain()
  {
    BlockCache &c = block_cache;
    c.tornDown = true;
    for (size_t k = 0; k < BLOCK_CLASSES; k++)
      while (FreeBlock *b = c.heads[k])
      {
        unpoison_block(b, (k + 1) * BLOCK_GRANULE);
        c.heads[k] = b->next;
        ::operator delete(b);
      }
    c.bytes = 0;
  }
};

void register_block_cache_drain()
{
  static thread_local BlockCacheDrain drain;
  (void)drain;
  block_cache.drainRegistered = true;
}

size_t block_class(size_t size)
{
  return size == 0 ? 0 : (size - 1) / BLOCK_GRANULE;
}
} // namespace

// Every block of a class has the class's full size, so any action of that class fits.
void *delayed_action_blocks::alloc(size_t size)
{
  if (size > MAX_POOLED_SIZE)
    return ::operator new(size);
  const size_t k = block_class(size);
  BlockCache &c = block_cache;
  if (FreeBlock *b = c.heads[k])
  {
    // Only the bytes asked for become usable, so an overrun still reports.
    unpoison_block(b, size < sizeof(FreeBlock) ? sizeof(FreeBlock) : size);
    c.heads[k] = b->next;
    c.bytes -= (k + 1) * BLOCK_GRANULE;
    return b;
  }
  return ::operator new((k + 1) * BLOCK_GRANULE);
}

void delayed_action_blocks::free(void *p, size_t size)
{
  if (!p)
    return;
  BlockCache &c = block_cache;
  const size_t classSize = (block_class(size) + 1) * BLOCK_GRANULE;
  if (size > MAX_POOLED_SIZE || c.tornDown || c.bytes + classSize > MAX_CACHED_BYTES_PER_THREAD)
  {
    ::operator delete(p);
    return;
  }
  if (!c.drainRegistered)
    register_block_cache_drain();
  FreeBlock *b = static_cast<FreeBlock *>(p);
  const size_t k = block_class(size);
  b->next = c.heads[k];
  c.heads[k] = b;
  c.bytes += classSize;
  poison_block(b, classSize);
}

void post_delayed_action(DelayedAction *action, const char *name)
{
  post_entry(false, {action, nullptr, nullptr, name ? name : DEFAULT_ACTION_NAME});
}

void post_delayed_callback(delayed_callback cb, void *arg, const char *name)
{
  post_entry(false, {nullptr, cb, arg, name ? name : DEFAULT_ACTION_NAME});
}

void post_delayed_action_buffered(DelayedAction *action, const char *name)
{
  post_entry(true, {action, nullptr, nullptr, name ? name : DEFAULT_ACTION_NAME});
}

void post_delayed_callback_buffered(delayed_callback cb, void *arg, const char *name)
{
  post_entry(true, {nullptr, cb, arg, name ? name : DEFAULT_ACTION_NAME});
}

bool cancel_delayed_action(DelayedAction *action)
{
  // A null action would otherwise match the first callback entry.
  if (!action)
    return false;
  DelayedActionQueue &q = queue();
  {
    QueueLock guard(q);
    uint32_t i = 0;
    while (i < q.normal.count && q.normal.data[i].action != action)
      i++;
    if (i == q.normal.count)
      return false;
    make_hole(q, i);
    if (q.passDepth == 0)
      squeeze_holes(q);
  }
  delete action;
  return true;
}

void perform_delayed_actions_main()
{
  perform_delayed_actions(queue());
}

void set_delayed_actions_quota(int usec)
{
  queue().quotaUsec.store(usec);
}

void execute_delayed_action_on_main_thread(DelayedAction *action, bool wait, int sleep_ms_between)
{
  const bool onMain = *main_thread_flag();
  if (onMain && !wait)
  {
    if (action)
      action->performAction();
    delete action;
    return;
  }

  std::atomic<bool> done{false};
  post_delayed_action(new SyncDoWaitAction(action, &done));
  if (onMain)
  {
    // Earlier entries run first, exactly as the main loop would run them.
    while (!done.load(std::memory_order_acquire))
      perform_delayed_actions(queue());
    return;
  }
  while (!done.load(std::memory_order_acquire))
    sleep_ms(sleep_ms_between);
}

void add_idle_cycle_action(idle_cycle_func fn, void *arg)
{
  DelayedActionQueue &q = queue();
  QueueLock guard(q);
  IdleList &list = idle_list();
  const IdlePair p{fn, arg};
  for (uint32_t i = 0; i < list.count; i++)
    if (list.data[i] == p)
      return;
  list.push_back(p);
}

void remove_idle_cycle_action(idle_cycle_func fn, void *arg)
{
  DelayedActionQueue &q = queue();
  QueueLock guard(q);
  IdleList &list = idle_list();
  const IdlePair p{fn, arg};
  for (uint32_t i = 0; i < list.count; i++)
    if (list.data[i] == p)
    {
      list.erase(i);
      return;
    }
}

void perform_idle_cycle_actions()
{
  DelayedActionQueue &q = queue();
  IdleList taken{default_heap()};
  {
    QueueLock guard(q);
    idle_list().move_to(taken);
  }
  for (uint32_t i = 0; i < taken.count; i++)
    if (taken.data[i].fn)
      taken.data[i].fn(taken.data[i].arg);
  QueueLock guard(q);
  IdleList &list = idle_list();
  // A taken pair registered again meanwhile would otherwise be listed twice.
  for (uint32_t i = 0; i < list.count;)
  {
    bool dup = false;
    for (uint32_t k = 0; k < taken.count && !dup; k++)
      dup = taken.data[k] == list.data[i];
    if (dup)
      list.erase(i);
    else
      i++;
  }
  list.insert_front(taken.data, taken.count);
}

void report_delayed_action_lag(const char *name, float msec)
{
  logmessage(LAG_CHANNEL, "WARNING: %s lag %.1fms", name, msec);
}

void lag_watch_start(LagWatch &watch, const char *name, int threshold_ms)
{
  watch.name = name;
  watch.thresholdMs = threshold_ms;
  watch.startMs = get_time_msec();
}

void lag_watch_check(const LagWatch &watch)
{
  const int passed = get_time_msec() - watch.startMs;
  if (passed >= watch.thresholdMs)
    logmessage(LAG_CHANNEL, "WARNING: %s lag timeout %dms", watch.name, passed);
}

void set_delayed_action_clocks(const DelayedActionClocks &clocks)
{
  ref_ticks_fn.store(clocks.refTicks ? clocks.refTicks : default_ref_ticks);
  cycle_ticks_fn.store(clocks.cycleTicks ? clocks.cycleTicks : default_cycle_ticks);
}
