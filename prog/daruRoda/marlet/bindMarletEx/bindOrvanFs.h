// The native modules "orvan.fs" (file and folder services through the engine's file layer),
// "orvan.fs.vrom" (listings of mounted packed images, image versions) and "orvan.shell"
// (opening URLs and folders, starting programs).
#pragma once

class SdModules;

namespace bindmarlet
{
// Each registers its module in the manager's VM (a refused registration is ignored). Main
// thread.
void bind_orvan_fs(SdModules *modules);
void bind_orvan_fs_vrom(SdModules *modules);
void bind_orvan_shell(SdModules *modules);
} // namespace bindmarlet
