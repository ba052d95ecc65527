// Demo step: a script requires "orvan.math", rotates a Point3 by make_tm_axis and by a
// Quat, round-trips Euler angles, prints a spline's length and a point at half of it, and
// saves a TMatrix to a file through "io" (writeobject) and restores it (readobject).
#include "demo/demoScript.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"

#include <stdio.h>

#include <filesystem>
#include <string>

namespace
{
const char *MATH_SCRIPT = R"MRL(// The engine's math types from a script.
let M = require("orvan.math")
let io = require("io")
let {Point3, Quat, TMatrix, CatmullRomSplineBuilder2D} = M
let axis = Point3(0, 0, 1)
let p = Point3(1, 0, 0)
let byMatrix = M.make_tm_axis(axis, 3.1415927 / 2) * p
let byQuat = Quat(0, 0, 0.70710677, 0.70710677) * p
print($"    {p} turned a quarter about z: by TMatrix {byMatrix}, by Quat {byQuat}\n")
let angles = Point3(0.3, 0.4, 0.5)
let back = M.quat_to_euler(M.euler_to_quat(angles))
print($"    euler {angles} -> {M.euler_to_quat(angles)} -> {back}\n")
let spline = CatmullRomSplineBuilder2D()
spline.build([0, 0, 10, 0, 10, 10, 0, 10])
print($"    spline through 4 points: length {spline.getTotalSplineLength()}, halfway at {spline.getMonotonicPoint(0.5)}\n")
let tm = M.make_tm_axis(Point3(1, 1, 0), 0.25)
tm[3] = Point3(5, 6, 7)
let f = io.file(__FILE__ + ".tm", "wb")
f.writeobject(tm, M)
f.close()
let g = io.file(__FILE__ + ".tm", "rb")
let restored = g.readobject(M)
g.close()
local same = true
foreach (i, v in tm.__getstate())
  same = same && v == restored.__getstate()[i]
print($"    saved and restored {restored}: {same ? "same" : "DIFFERENT"}\n")
return same && (byMatrix - byQuat).length() < 1e-5 && (back - angles).length() < 1e-5
)MRL";
} // namespace

bool run_orvan_math_demo(const std::string &workDir)
{
  printf("  orvan.math from a script:\n");
  std::string folder = workDir + "/orvanMath";
  std::filesystem::create_directories(folder);
  return demo_run_main_script(
      folder + "/math.mrl", MATH_SCRIPT,
      [](SdModules &modules)
      {
        modules.registerIoLib();
        bindmarlet::bind_orvan_math(&modules);
      },
      [](const Sdbind::Object &exports) { return exports.getType() == SDTYPE_BOOL && exports.getHandle().raw != 0; });
}
