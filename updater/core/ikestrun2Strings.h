// A list of texts handed across the updater library's interfaces (file lists of the
// project callbacks, the packs and tags of manifest entries). Its holder destroys it
// through release, never with delete.
#pragma once

#include <stdint.h>

class IKestrun2Strings
{
public:
  virtual void release() = 0;
  virtual uint32_t count() const = 0;
  // The zero-terminated text at the index, valid until release; null when the index is
  // not below the count.
  virtual const char *get(uint32_t index) const = 0;

protected:
  virtual ~IKestrun2Strings() = default;
};
