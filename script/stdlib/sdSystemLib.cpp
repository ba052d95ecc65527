// System and date-time natives over the C library. system() runs the script's command
// line through /bin/sh -c as given: the caller decides what the command is, so text
// from outside must never be spliced into it.
#include "script/stdlib/sdSystemLib.h"

#include "script/stdlib/svmStd.h"
#include "script/vm/svmApi.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace
{
// A native returns RESULT after pushing its one value and NO_RESULT when it has pushed none.
constexpr int64_t RESULT = 1;
constexpr int64_t NO_RESULT = 0;
constexpr float CLOCK_SECONDS_PER_TICK = 0.000001f; // CLOCKS_PER_SEC is 10^6
// A script passes the mode as a character literal, which arrives here as its integer code, so 'u'
// is 117.
constexpr int64_t UTC_MODE = 'u';

// The status of the read is dropped, so callers depend on the 's' at this position in their row's
// type mask. Index 1 is the script's `this`; its own arguments start at 2.
const char *string_arg(SDVM *vm, int64_t index)
{
  const char *s = nullptr;
  svm_get_string(vm, index, &s);
  return s;
}

int64_t sys_getenv(SDVM *vm)
{
  const char *value = getenv(string_arg(vm, 2));
  // An unset variable answers null, while one set to nothing answers an empty string.
  if (value)
    svm_push_string(vm, value, -1);
  else
    svm_push_null(vm);
  return RESULT;
}

int64_t sys_setenv(SDVM *vm)
{
  // The last argument, 1, replaces a value that is already there. The C library refuses an empty
  // name or one that contains '='.
  if (setenv(string_arg(vm, 2), string_arg(vm, 3), 1) != 0)
    return svm_raise_error(vm, "setenv() failed");
  return NO_RESULT;
}

int64_t sys_system(SDVM *vm)
{
  const char *command = nullptr;
  if (svm_get_string(vm, 2, &command) != 0)
    return svm_raise_error(vm, "wrong param");
  // The raw wait status, not the exit code: "exit 3" gives 3 * 256 = 768, and a shell killed by
  // signal 9 gives 9.
  svm_push_int(vm, system(command));
  return RESULT;
}

int64_t sys_remove(SDVM *vm)
{
  // remove() takes a file or an empty folder; a folder with entries fails.
  if (remove(string_arg(vm, 2)) == -1)
    return svm_raise_error(vm, "remove() failed");
  return NO_RESULT;
}

int64_t sys_rename(SDVM *vm)
{
  // An existing target file is replaced without asking. A target on another file system fails,
  // since nothing is copied.
  if (rename(string_arg(vm, 2), string_arg(vm, 3)) == -1)
    return svm_raise_error(vm, "rename() failed");
  return NO_RESULT;
}

int64_t dt_clock(SDVM *vm)
{
  // Processor time used by the process, not wall time: 2500000 ticks push 2.5.
  svm_push_float(vm, float(clock()) * CLOCK_SECONDS_PER_TICK);
  return RESULT;
}

int64_t dt_time(SDVM *vm)
{
  svm_push_int(vm, int64_t(time(nullptr)));
  return RESULT;
}

// Needs the table on the stack top. The key and value put it at -3, and creating the slot takes
// both off again, so calls can follow one another.
void set_int_slot(SDVM *vm, const char *key, int64_t value)
{
  svm_push_string(vm, key, -1);
  svm_push_int(vm, value);
  svm_create_slot(vm, -3, false);
}

int64_t dt_date(SDVM *vm)
{
  // The count includes `this`: date() has 1, date(0) has 2 and date(0, 'u') has 3.
  int64_t top = svm_get_top(vm);
  int64_t when = int64_t(time(nullptr));
  // Local time is the default, and a mode other than 'u' also ends up there.
  int64_t mode = 'l';
  if (top >= 2)
    svm_get_int(vm, 2, &when);
  if (top >= 3)
    svm_get_int(vm, 3, &mode);
  time_t t = time_t(when);
  tm broken{};
  // The _r forms fill our own struct instead of the library's shared one. They answer null when
  // the year does not fit an int, as for 2^62 seconds.
  bool converted = mode == UTC_MODE ? gmtime_r(&t, &broken) != nullptr : localtime_r(&t, &broken) != nullptr;
  if (!converted)
    return svm_raise_error(vm, "crt api failure");
  svm_create_table(vm);
  set_int_slot(vm, "sec", broken.tm_sec);
  set_int_slot(vm, "min", broken.tm_min);
  set_int_slot(vm, "hour", broken.tm_hour);
  set_int_slot(vm, "day", broken.tm_mday);
  // The month stays counted from 0 while the year is made a full one: second 0 in UTC gives month
  // 0, year 1970, and wday 4, since Sunday is 0.
  set_int_slot(vm, "month", broken.tm_mon);
  set_int_slot(vm, "year", int64_t(broken.tm_year) + 1900);
  set_int_slot(vm, "wday", broken.tm_wday);
  set_int_slot(vm, "yday", broken.tm_yday);
  return RESULT;
}

// paramCheck counts `this`, so 2 means one script argument, and typeMask has one letter for each
// position, starting with `this`.
struct Row
{
  const char *name;
  NativeFunction function;
  int64_t paramCheck;
  const char *typeMask;
};

const Row SYSTEM_ROWS[] = {
    {"getenv", sys_getenv, 2, ".s"}, {"setenv", sys_setenv, 3, ".ss"}, {"system", sys_system, 2, ".s"},
    {"remove", sys_remove, 2, ".s"}, {"rename", sys_rename, 3, ".ss"},
};

// A negative count is a minimum: with -1, `this` alone is enough, which makes both arguments of
// date optional.
const Row DATETIME_ROWS[] = {
    {"clock", dt_clock, 0, nullptr},
    {"time", dt_time, 1, nullptr},
    {"date", dt_date, -1, ".nn"},
};

// Fills the table on the stack top. It stops at the first failing row with -1, and the rows before
// that one stay bound.
int64_t bind_rows(SDVM *vm, const Row *rows, size_t count)
{
  for (size_t i = 0; i < count; i++)
  {
    svm_push_string(vm, rows[i].name, -1);
    svm_create_native_closure(vm, rows[i].function, 0);
    // The check and the name are set on the closure while it is on the top, before creating the
    // slot takes it off the stack.
    if (svm_set_native_arg_check(vm, rows[i].paramCheck, rows[i].typeMask) != 0)
      return -1;
    svm_set_native_closure_name(vm, -1, rows[i].name);
    if (svm_create_slot(vm, -3, false) != 0)
      return -1;
  }
  return 0;
}
} // namespace

int64_t svmstd_register_system(SDVM *vm)
{
  return bind_rows(vm, SYSTEM_ROWS, sizeof(SYSTEM_ROWS) / sizeof(SYSTEM_ROWS[0]));
}

int64_t svmstd_register_datetime(SDVM *vm)
{
  return bind_rows(vm, DATETIME_ROWS, sizeof(DATETIME_ROWS) / sizeof(DATETIME_ROWS[0]));
}

void svmstd_set_argv(SDVM *vm, int64_t argc, const char *const *argv)
{
  svm_push_root_table(vm);
  svm_push_string(vm, "__argv", -1);
  svm_create_array(vm, 0);
  for (int64_t i = 0; i < argc; i++)
  {
    svm_push_string(vm, argv[i], -1);
    // The string sits above the array, hence -2; appending takes it off, so the array is on top
    // again for the next one.
    svm_append_to_array(vm, -2);
  }
  svm_create_slot(vm, -3, false);
  // Drops the root table, leaving the stack as it was found.
  svm_pop(vm, 1);
}
