#include "prog/engine/startup/settings/settingsBlocks.h"

#include "prog/engine/ioSys/dataBlock/dataBlock.h"

namespace
{
using SettingsGetter = DataBlock *(*)();

// The two documents are built during static initialisation and released at exit in reverse
// order of construction (function-local statics).
DataBlock *global_settings_document()
{
  static DataBlock settings;
  return &settings;
}
DataBlock *aux_settings_document()
{
  static DataBlock aux;
  return &aux;
}

// Both documents exist before main, as the start-up code expects.
[[maybe_unused]] const bool documents_built = (global_settings_document(), aux_settings_document(), true);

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
