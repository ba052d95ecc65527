// The native module "orvan.math": the engine's math value types as script classes
// (vectors, integer points, colours, matrices, quaternions, a planar spline builder) and
// the rotation conversions as free functions.
#pragma once

class SdModules;

namespace bindmarlet
{
// Binds the module's classes into the manager's VM and registers the export table as
// "orvan.math" (a name already taken leaves the manager as it was).
void bind_orvan_math(SdModules *modules);
} // namespace bindmarlet
