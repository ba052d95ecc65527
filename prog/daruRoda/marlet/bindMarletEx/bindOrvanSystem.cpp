/*
 * Fills two export tables, "platform" and "orvan.system", and hands each to the module manager.
 * Functions with plain C++ signatures go through Sdbind::bind_function, which converts arguments
 * and results. The native_ functions work on the VM stack themselves: script arguments start at
 * index 2, and returning 1 hands back the top value. The exit hook is process-wide and read at
 * each call, so it can be installed before or after binding. The argv array, however, is copied
 * while binding, so the command line must be set up first.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanSystem.h"

#include "platform/alert/modalAlert.h"
#include "platform/window/appWindow.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/coreUtil/localization/locLanguages.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/appWindow.h"
#include "prog/engine/osApiWrappers/messageBox.h"
#include "prog/engine/osApiWrappers/platformInfo.h"
#include "prog/engine/startup/argStore.h"
#include "prog/engine/startup/settings/settingsBlocks.h"
#include "script/stdlib/sdModules.h"

namespace
{
// Shared by every VM in the process. It is a plain pointer with no lock.
bindmarlet::ExitFunction sd_exit_function_ptr = nullptr;

// The engine's locale codes on this system.
constexpr char LOCALE_LANG[] = "en";
constexpr char LOCALE_COUNTRY[] = "__";
// The single-precision 39.37 (inches per metre) widened to double.
constexpr double INCHES_PER_METRE = double(39.37f);

struct NamedInt
{
  const char *name;
  int value;
};
// The values are the numbers console_model_revision switches on, so both must change together.
// PS4_PRO is 2, for example, and case 2 there yields "PRO".
constexpr NamedInt CONSOLE_MODELS[] = {
    {"UNKNOWN", 0},       {"PS4", 1},           {"PS4_PRO", 2}, {"XBOXONE", 3}, {"XBOXONE_S", 4},        {"XBOXONE_X", 5},
    {"XBOX_LOCKHART", 6}, {"XBOX_ANACONDA", 7}, {"PS5", 8},     {"PS5_PRO", 9}, {"NINTENDO_SWITCH", 10},
};
// Style values are added together: MB_YES_NO_CANCEL, MB_DEF_BUTTON_2 and MB_ICON_WARNING give 5 +
// 16 + 512 = 533. The icons are numbers in a field, not separate bits: error and warning combined,
// 256 + 512, equal the question icon's 768. The entries from MB_FAIL on are results, so values
// repeat across the groups and a number alone does not identify a name.
constexpr NamedInt MESSAGE_BOX_CONSTANTS[] = {
    {"MB_OK", 0},
    {"MB_OK_CANCEL", 1},
    {"MB_YES_NO", 2},
    {"MB_RETRY_CANCEL", 3},
    {"MB_ABORT_RETRY_IGNORE", 4},
    {"MB_YES_NO_CANCEL", 5},
    {"MB_CANCEL_TRY_CONTINUE", 6},
    {"MB_DEF_BUTTON_1", 0},
    {"MB_DEF_BUTTON_2", 16},
    {"MB_DEF_BUTTON_3", 32},
    {"MB_ICON_ERROR", 256},
    {"MB_ICON_WARNING", 512},
    {"MB_ICON_QUESTION", 768},
    {"MB_ICON_INFORMATION", 1024},
    {"MB_TOPMOST", 4096},
    {"MB_FOREGROUND", 8192},
    {"MB_NATIVE_DLG", 16384},
    {"MB_FAIL", -1},
    {"MB_CLOSE", 0},
    {"MB_BUTTON_1", 1},
    {"MB_BUTTON_2", 2},
    {"MB_BUTTON_3", 3},
};

// --- platform ---

int64_t native_locale_lang(SDVM *vm)
{
  svm_push_string(vm, LOCALE_LANG, -1);
  return 1;
}
int64_t native_locale_country(SDVM *vm)
{
  svm_push_string(vm, LOCALE_COUNTRY, -1);
  return 1;
}
const char *platform_string_id()
{
  return "macosx";
}
const char *host_platform()
{
  return "macOS";
}
const char *host_arch()
{
  return get_host_arch();
}
int32_t console_model()
{
  // Matches the UNKNOWN entry of CONSOLE_MODELS.
  return 0;
}
// Accepts a number from the script, not just the host's own model. Models without a suffix and
// numbers outside the table both give "".
const char *console_model_revision(int32_t model)
{
  switch (model)
  {
  case 2:
  case 9: return "PRO";
  case 4: return "S";
  case 5: return "X";
  case 6: return "LOCKHART";
  case 7: return "ANACONDA";
  default: return "";
  }
}
const char *default_lang()
{
  return get_default_lang();
}
bool gdk_used()
{
  return false;
}

// --- orvan.system ---

DataBlock *settings_block()
{
  return ovs_get_settings();
}

// Control comes back to the script when the hook returns, and also when there is no hook, so code
// after exit() in a script can still run.
void exit_script(int32_t code)
{
  if (sd_exit_function_ptr)
  {
    sd_exit_function_ptr(code);
    return;
  }
  logmessage(LOGLEVEL_ERR, "orvan.system.exit(%d) called but sd_exit_function_ptr not set", code);
}

int64_t native_settings(SDVM *vm)
{
  // The script gets a view of the engine's own block rather than a copy, so what it writes there
  // is seen by C++ code too.
  bindmarlet::push_datablock_view(vm, settings_block());
  return 1;
}

int64_t native_get_arg_value_by_name(SDVM *vm)
{
  // This closure is registered without a type mask, so the check here is what turns a non-string
  // argument into a script error; -1 reports it to the VM.
  if (!Sdbind::check_string_arg(vm, 2))
    return -1;
  const char *name = nullptr;
  svm_get_string(vm, 2, &name);
  // Starts past the program name in argv[0].
  int position = 1;
  const char *value = ovs_find_arg_value(name, &position, nullptr);
  // An option present without a value gives "", while an absent one gives null, so a script can
  // tell a bare -flag from no flag.
  if (value)
    svm_push_string(vm, value, -1);
  else
    svm_push_null(vm);
  return 1;
}

const char *log_directory()
{
  return get_log_directory();
}

int64_t native_get_all_arg_values_by_name(SDVM *vm)
{
  const char *name = nullptr;
  // The ".s" mask has already rejected non-strings, so no check is repeated here.
  svm_get_string(vm, 2, &name);
  Sdbind::ArrayObject values(vm, 0);
  values.push();
  int position = 1;
  // The lookup moves position past each match, which is what ends the loop. An empty value is a
  // non-null pointer and is collected like the others. Each append pops the string and leaves the
  // array on top, ready to be returned.
  while (const char *value = ovs_find_arg_value(name, &position, nullptr))
  {
    svm_push_string(vm, value, -1);
    svm_append_to_array(vm, -2);
  }
  return 1;
}

int64_t native_primary_screen_info(SDVM *vm)
{
  AppScreenInfo screen;
  if (!app_window_main_screen(&screen))
    return svm_raise_error(vm, bindmarlet::NO_MAIN_SCREEN);
  // For a 2880 by 1800 frame with scale 2, the physical size is 1440 by 900 and the pixel size
  // comes back as 2880 by 1800. Each dpi value is then 2880 * 39.37 / 1440 = 78.74, so it depends
  // on the scale alone and is the same on both axes.
  const double physWidth = screen.frameWidth / screen.backingScale;
  const double physHeight = screen.frameHeight / screen.backingScale;
  // The backing rectangle of the physical size.
  const double pixelsWidth = physWidth * screen.backingScale;
  const double pixelsHeight = physHeight * screen.backingScale;
  Sdbind::TableObject table(vm);
  table.push();
  const std::pair<const char *, double> slots[] = {
      {"horizDpi", pixelsWidth * INCHES_PER_METRE / physWidth},
      {"vertDpi", pixelsHeight * INCHES_PER_METRE / physHeight},
      {"physWidth", physWidth},
      {"physHeight", physHeight},
      {"pixelsWidth", pixelsWidth},
      {"pixelsHeight", pixelsHeight},
  };
  for (const auto &slot : slots)
  {
    svm_push_string(vm, slot.first, -1);
    svm_push_float(vm, float(slot.second));
    // The table lies below key and value, hence -3. Creating the slot pops both, so the table is
    // on top again for the next round and finally for the return.
    svm_create_slot(vm, -3, false);
  }
  return 1;
}

int64_t native_message_box(SDVM *vm)
{
  const char *text = nullptr, *caption = nullptr;
  svm_get_string(vm, 2, &text);
  svm_get_string(vm, 3, &caption);
  int64_t style = 0;
  // The style is optional. Without it 0 is used, which is MB_OK with the first button as default.
  if (svm_get_top(vm) >= 4)
    svm_get_int(vm, 4, &style);
  svm_push_int(vm, message_box(text, caption, int(style)));
  return 1;
}

void window_title(const char *title)
{
  set_app_window_title(title);
}

// The wide flag only picks the setter; the values themselves are ints in both cases.
void set_int_constants(Sdbind::TableObject &table, const NamedInt *constants, size_t count, bool wide)
{
  for (size_t i = 0; i < count; i++)
  {
    if (wide)
      table.setSlotInt64(constants[i].name, constants[i].value);
    else
      table.setSlotInt(constants[i].name, constants[i].value);
  }
}
} // namespace

void bindmarlet::set_exit_function(ExitFunction function)
{
  sd_exit_function_ptr = function;
}

bool bindmarlet::bind_platform(SdModules &modules)
{
  // The count given with each function includes the script's `this`: 1 means no arguments and 2
  // means one. A negative count, as used for message_box, is a minimum, so -3 requires two
  // arguments and allows more.
  Sdbind::TableObject exports(modules.getVM());
  exports.bindNativeClosure("get_locale_lang", native_locale_lang, 1, ".", nullptr);
  exports.bindNativeClosure("get_locale_country", native_locale_country, 1, ".", nullptr);
  Sdbind::bind_function(exports, "get_platform_string_id", platform_string_id, 1);
  Sdbind::bind_function(exports, "get_host_platform", host_platform, 1);
  Sdbind::bind_function(exports, "get_host_arch", host_arch, 1);
  Sdbind::bind_function(exports, "get_console_model", console_model, 1);
  Sdbind::bind_function(exports, "get_console_model_revision", console_model_revision, 2);
  Sdbind::bind_function(exports, "get_default_lang", default_lang, 1);
  Sdbind::bind_function(exports, "is_gdk_used", gdk_used, 1);
  set_int_constants(exports, CONSOLE_MODELS, sizeof(CONSOLE_MODELS) / sizeof(CONSOLE_MODELS[0]), true);
  return modules.addNativeModule("platform", exports);
}

bool bindmarlet::bind_orvan_system(SdModules &modules)
{
  SDVM *vm = modules.getVM();
  Sdbind::TableObject exports(vm);
  exports.bindNativeClosure("ovs_get_settings", native_settings, 1, nullptr, nullptr);
  Sdbind::bind_function(exports, "exit", exit_script, 2);
  exports.bindNativeClosure("get_arg_value_by_name", native_get_arg_value_by_name, 2, nullptr, nullptr);
  Sdbind::bind_function(exports, "get_log_directory", log_directory, 1);
  exports.bindNativeClosure("get_all_arg_values_by_name", native_get_all_arg_values_by_name, 2, ".s", nullptr);
  exports.bindNativeClosure("get_primary_screen_info", native_primary_screen_info, 1, nullptr, nullptr);
  exports.bindNativeClosure("message_box", native_message_box, -3, ".ssi", nullptr);
  Sdbind::bind_function(exports, "set_app_window_title", window_title, 2);
  Sdbind::ArrayObject argv(vm, 0);
  const char *const *args = ovs_get_argv();
  // Each round pushes the array, appends one string, which the append pops, and then pops the
  // array, so the stack ends at the height it started from.
  for (int i = 0; i < ovs_get_argc(); i++)
  {
    argv.push();
    svm_push_string(vm, args[i], -1);
    svm_append_to_array(vm, -2);
    svm_pop(vm, 1);
  }
  exports.setSlotObject("argv", argv);
  exports.setSlotInt("DBGLEVEL", 0);
  // The null slot is built on the stack by hand. The key exists with a null value, so scripts can
  // read it like the other constants. The final pop removes the exports table pushed above.
  exports.push();
  svm_push_string(vm, "SANITIZER", -1);
  svm_push_null(vm);
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  exports.setSlotInt("ARCH_BITS", 64);
  set_int_constants(exports, MESSAGE_BOX_CONSTANTS, sizeof(MESSAGE_BOX_CONSTANTS) / sizeof(MESSAGE_BOX_CONSTANTS[0]), false);
  return modules.addNativeModule("orvan.system", exports);
}
