// Getters of the two process-wide settings documents: the global settings block that the
// engine and the scripts read, and the auxiliary global block.
#pragma once

class DataBlock;

// Installs the two getters; the entry point calls it once at start-up and registers
// release_global_settings_blocks for process exit.
void init_global_settings_blocks();
// Removes the getters again, so that nothing reaches the documents once they are gone.
void release_global_settings_blocks();

// The global settings block; null until the getters are installed and while the documents do
// not exist.
DataBlock *ovs_get_settings();
// The auxiliary global block; null likewise.
DataBlock *ovs_get_aux_settings();
