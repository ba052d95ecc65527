#include "prog/engine/startup/settingsBlocks.h"

namespace
{
using SettingsGetter = DataBlock *(*)();

// The two documents belong to the settings loader; while the process has none, the getters
// answer no document, which every caller already handles as "no settings".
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
