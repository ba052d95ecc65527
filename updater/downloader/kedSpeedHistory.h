// One minute (or one tick) of download-rate samples: what the peer balancer and the
// download statistics decide on. Bounded, oldest first.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <deque>

struct SpeedSample
{
  uint64_t p2p = 0;
  uint64_t http = 0;
};

class SpeedHistory
{
public:
  explicit SpeedHistory(int32_t capacity) : capacity(capacity > 0 ? capacity : 1) {}

  // Drops the oldest sample first when the history is full.
  void push(uint64_t p2p, uint64_t http);
  // Per-component truncated mean of the newest n samples (all when n is 0 or too large).
  SpeedSample average(unsigned n) const;
  // The sample with the greatest http (p2p) value among the newest n (all when n is 0),
  // the newest among equals; (0, 0) when none is above 0.
  SpeedSample maxHttpSample(unsigned n) const;
  SpeedSample maxP2pSample(unsigned n) const;
  // Takes the other's samples; the capacity stays (the newest samples are kept).
  void assign(const SpeedHistory &other);

  size_t size() const { return samples.size(); }
  int32_t getCapacity() const { return capacity; }
  bool full() const { return samples.size() >= size_t(capacity); }

private:
  size_t firstOfNewest(unsigned n) const { return n == 0 || n >= samples.size() ? 0 : samples.size() - n; }

  std::deque<SpeedSample> samples;
  int32_t capacity;
};
