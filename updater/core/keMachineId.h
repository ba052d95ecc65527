// The text that identifies this machine to the updater's servers: "mac_" plus either
// the content of the system-ID file the host established, or a stable per-machine
// identifier.
#pragma once

#include <string>

#include "updater/core/kePath.h"

// Computed afresh on every call; never fails ("mac_" alone at worst).
std::string ke_machine_id();
// Establishes the system-ID file: an existing readable file is used as it is;
// otherwise a new random identifier (8-4-4-4-12 upper-case hexadecimal digits) is
// written there. On success the path is remembered for ke_machine_id.
bool ke_system_id(const KePath &path);
// The per-machine identifier in 8-4-4-4-12 upper-case hexadecimal form, derived from
// the system's machine-id so that the raw machine-id never leaves the machine; empty
// when the system has none.
std::string ke_hardware_uuid();
