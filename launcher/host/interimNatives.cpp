// The root natives the launcher's machine gets until the full natives table is wired in:
// the exit, the window caption, the carousel update and the three message boxes.
#include "launcher/ui/appWindow.h"
#include "launcher/ui/pageDom.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindClass.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"

void registerInterimNatives(SDVM *vm);

namespace
{
// exit(code): a float code is truncated.
int64_t native_exit(SDVM *vm)
{
  int64_t code = 0;
  if (svm_get_type(vm, 2) == SDTYPE_FLOAT)
  {
    float f = 0;
    svm_get_float(vm, 2, &f);
    code = svm_float_to_int(f);
  }
  else
    svm_get_int(vm, 2, &code);
  closeLauncher(int(code));
  return 0;
}
} // namespace

void registerInterimNatives(SDVM *vm)
{
  Sdbind::RootTable root(vm);
  root.bindNativeClosure("exit", native_exit, 2, ".n", nullptr);
  Sdbind::bind_function(root, "setCaption", setCaption, 2);
  Sdbind::bind_function(root, "updateCarousel", updateCarousel, 2);
  Sdbind::bind_function(root, "infoMessage", infoMessage, 3);
  Sdbind::bind_function(root, "errorMessage", errorMessage, 3);
  Sdbind::bind_function(root, "questMessage", questMessage, 3);
}
