// The registrars of the standard native modules whose tables the standard libraries
// fill. Kept apart so that a program using none of them does not need those libraries.
#include "script/stdlib/sdIoLib.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdStream.h"
#include "script/stdlib/svmStd.h"

bool SdModules::registerMathLib()
{
  return registerFilledBy("math", svmstd_register_math);
}

bool SdModules::registerStringLib()
{
  return registerFilledBy("string", svmstd_register_string);
}

bool SdModules::registerSystemLib()
{
  return registerFilledBy("system", svmstd_register_system);
}

bool SdModules::registerDateTimeLib()
{
  return registerFilledBy("datetime", svmstd_register_datetime);
}

bool SdModules::registerDebugLib()
{
  return registerFilledBy("debug", svmstd_register_debug);
}

namespace
{
int64_t fill_iostream(SDVM *vm)
{
  if (svmstd_declare_stream_class(vm) < 0)
    return -1;
  return svmstd_register_blob(vm);
}
} // namespace

bool SdModules::registerIoStreamLib()
{
  return registerFilledBy("iostream", fill_iostream);
}

bool SdModules::registerIoLib()
{
  if (!findNativeModule("iostream") && !registerIoStreamLib())
    return false;
  return registerFilledBy("io", svmstd_register_io);
}
