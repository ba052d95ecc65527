/*
 * Keeps a bounded window of rate samples; the mean and both maxima scan from firstOfNewest(n)
 * towards the newest.
 */
#include "updater/downloader/kedSpeedHistory.h"

void SpeedHistory::push(uint64_t p2p, uint64_t http)
{
  while (samples.size() >= size_t(capacity))
    samples.pop_front();
  samples.push_back(SpeedSample{p2p, http});
}

SpeedSample SpeedHistory::average(unsigned n) const
{
  const size_t first = firstOfNewest(n);
  const size_t count = samples.size() - first;
  // An empty history would divide by zero below; two samples with n = 5 give count 2, not 5.
  if (!count)
    return {};
  SpeedSample sum;
  for (size_t i = first; i < samples.size(); i++)
  {
    sum.p2p += samples[i].p2p;
    sum.http += samples[i].http;
  }
  return SpeedSample{sum.p2p / count, sum.http / count};
}

SpeedSample SpeedHistory::maxHttpSample(unsigned n) const
{
  // Without the > 0 test, a sample with http 0 and p2p 5 would pass >= against this initial 0.
  SpeedSample best;
  for (size_t i = firstOfNewest(n); i < samples.size(); i++)
    if (samples[i].http > 0 && samples[i].http >= best.http)
      best = samples[i];
  return best;
}

SpeedSample SpeedHistory::maxP2pSample(unsigned n) const
{
  SpeedSample best;
  for (size_t i = firstOfNewest(n); i < samples.size(); i++)
    if (samples[i].p2p > 0 && samples[i].p2p >= best.p2p)
      best = samples[i];
  return best;
}

void SpeedHistory::assign(const SpeedHistory &other)
{
  if (this == &other)
    return;
  samples = other.samples;
  // Copying 5 samples into capacity 3 pops the two oldest.
  while (samples.size() > size_t(capacity))
    samples.pop_front();
}
