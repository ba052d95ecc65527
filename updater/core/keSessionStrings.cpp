/*
 * Serves copied strings by index; release() deletes the list, so it must come from new.
 */
#include "updater/core/keSessionStrings.h"

void KeSessionStrings::release()
{
  delete this;
}

uint32_t KeSessionStrings::count() const
{
  return uint32_t(texts.size());
}

const char *KeSessionStrings::get(uint32_t index) const
{
  if (index >= texts.size())
    return nullptr;
  return texts[index].c_str();
}
