// The scripts' read-only listing of a project's manifest: every file entry with its path,
// hash, size, status and zip section, the entries of each content pack and the unpacked
// size of each pack.
#pragma once

class SDVM;

// Registers `getKepFiles(folder, name)` in the root table.
void registerKepListingNatives(SDVM *vm);
