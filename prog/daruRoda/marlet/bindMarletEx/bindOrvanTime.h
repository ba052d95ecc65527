// The native modules "orvan.time" (the engine clock, Unix times and calendar tables in local
// time and UTC) and "orvan.iso8601" (ISO-8601 texts to and from milliseconds).
#pragma once

class SdModules;

namespace bindmarlet
{
// Each registers its module in the manager's VM. Main thread.
bool bind_orvan_time(SdModules &modules);
bool bind_orvan_iso8601(SdModules &modules);
} // namespace bindmarlet
