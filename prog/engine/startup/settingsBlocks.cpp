#include "prog/engine/startup/settingsBlocks.h"

namespace
{
using SettingsGetter = DataBlock *(*)();

// The documents themselves are not part of this build yet, so the installed getters answer
// no document; callers already handle a null settings block.
DataBlock *global_settings_document()
{
  return nullptr;
}
DataBlock *aux_settings_document()
{
  return nullptr;
}

// Written at start-up and exit on the main thread only.
SettingsGetter settings_getter = nullptr;
SettingsGetter aux_settings_getter = nullptr;
} // namespace

void init_global_settings_blocks()
{
  settings_getter = global_settings_document;
  aux_settings_getter = aux_settings_document;
}

void release_global_settings_blocks()
{
  settings_getter = nullptr;
  aux_settings_getter = nullptr;
}

DataBlock *ovs_get_settings()
{
  return settings_getter ? settings_getter() : nullptr;
}

DataBlock *ovs_get_aux_settings()
{
  return aux_settings_getter ? aux_settings_getter() : nullptr;
}
