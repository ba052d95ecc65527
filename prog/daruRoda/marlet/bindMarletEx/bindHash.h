// The native module "hash": digests (MD5, SHA-1, SHA-256, SHA3-256) of strings and files,
// CRC-32 and version-7 UUIDs, as lower-case hexadecimal text.
#pragma once

class SdModules;

namespace bindmarlet
{
// Registers "hash" in the manager's VM. Main thread.
bool bind_hash(SdModules &modules);
} // namespace bindmarlet
