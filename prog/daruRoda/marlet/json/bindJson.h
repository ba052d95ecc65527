// The native module "json": JSON text or zstd-compressed JSON in a blob to script values,
// and script values to JSON text or to a new blob of compressed JSON.
#pragma once

class SdModules;

namespace bindmarlet
{
void bind_json(SdModules &modules);
} // namespace bindmarlet
