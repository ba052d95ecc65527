// The native module "eventbus": the scripts' side of the event bus.
#pragma once

class SdModules;

namespace sdeventbus
{
// Registers the module in the manager; the bus name is the source of the machine's sends.
void register_eventbus_module(SdModules &modules, const char *busName);
} // namespace sdeventbus
