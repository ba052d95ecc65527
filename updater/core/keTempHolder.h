// KeTempHolder: a temporary file that lives as long as its holder, for libraries that
// take data only as file names (client certificates and keys of HTTP requests).
#pragma once

#include <stdint.h>

#include <vector>

#include "updater/core/kePath.h"

class KeTempHolder
{
public:
  KeTempHolder() = default;
  // Deletes the held file.
  ~KeTempHolder();
  KeTempHolder(const KeTempHolder &) = delete;
  KeTempHolder &operator=(const KeTempHolder &) = delete;

  // Creates a new file only this user can read, in the temporary folder, and writes
  // the bytes; false when a file is already held or the file cannot be made or written.
  // A file that was made is held (and deleted later) even when the write fails.
  bool create(const std::vector<uint8_t> &bytes);
  // Empty while nothing is held.
  const KePath &path() const { return held; }

private:
  KePath held;
};
