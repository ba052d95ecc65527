#include "script/compiler/analyzerSeam.h"

namespace SDCompilation
{
namespace
{
// Constant-initialised, so an analyzer that installs itself from a static initialiser
// never finds it overwritten later.
constinit AnalyzerSeam installed_seam;
} // namespace

void set_analyzer_seam(const AnalyzerSeam &seam)
{
  installed_seam = seam;
}

const AnalyzerSeam &analyzer_seam()
{
  return installed_seam;
}
} // namespace SDCompilation
