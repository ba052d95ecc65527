// Script callback objects and the holders of script references.
#include "launcher/host/script/scriptCallbacks.h"

#include <math.h>
#include <stdio.h>

#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "updater/downloader/kedProjectCB.h"

namespace
{
// The function with the root table of its VM as `this`, as every kind calls it.
Sdbind::FunctionRef rootFunction(const Sdbind::Object &func)
{
  // The root is held as an object before it is popped, so the stack is level again when the
  // function reference is made.
  SDVM *vm = func.getVM();
  svm_push_root_table(vm);
  Sdbind::Object root = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  return Sdbind::FunctionRef(vm, root, func);
}

// The text a returned CDN entry is stored as.
std::string cdnValueText(const Sdbind::Object &value)
{
  // Booleans give "1" or "0", integers are cut to 32 bits, and floats keep six significant digits,
  // so 1234567.0 becomes "1.23457e+06". Other types give an empty text.
  const tagSDObject &h = value.getHandle();
  char buffer[64];
  switch (h.type)
  {
  case SDTYPE_BOOL: return svm_get_handle_bool(&h) ? "1" : "0";
  case SDTYPE_INTEGER: snprintf(buffer, sizeof(buffer), "%d", int32_t(svm_get_handle_int(&h))); return buffer;
  case SDTYPE_FLOAT: snprintf(buffer, sizeof(buffer), "%g", double(svm_get_handle_float(&h))); return buffer;
  case SDTYPE_STRING:
  {
    SDVM *vm = value.getVM();
    int64_t top = svm_get_top(vm);
    value.push();
    const char *chars = nullptr;
    int64_t length = 0;
    std::string text;
    // Taken with its length, so a zero byte inside the string does not cut it short.
    if (svm_get_string_with_length(vm, -1, &chars, &length) == 0)
      text.assign(chars, size_t(length));
    svm_set_top(vm, top);
    return text;
  }
  default: return std::string();
  }
}

// A string slot of a table, keyed by text.
void setStringSlot(Sdbind::TableObject &table, const std::string &key, const std::string &text)
{
  SDVM *vm = table.getVM();
  svm_push_string(vm, text.data(), int64_t(text.size()));
  Sdbind::Object value = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  table.setValue(key.c_str(), value);
}
} // namespace

ScriptObjHolder::ScriptObjHolder(const Sdbind::Object &value) : held(std::make_unique<Sdbind::Object>(value)) {}

// May run on any thread, since clear decides where the reference is released.
ScriptObjHolder::~ScriptObjHolder()
{
  clear();
}

void ScriptObjHolder::clear()
{
  if (!held)
    return;
  // Script references are released on the main thread. Elsewhere ownership moves into a queued
  // callback, which leaves held null, so a second clear does nothing.
  if (*main_thread_flag())
    held.reset();
  else
    queueScriptCallback(new ScriptCbOwnerFree(std::move(held)));
}

ScriptCbSlot::~ScriptCbSlot()
{
  reset();
}

void ScriptCbSlot::assign(const Sdbind::Object &value)
{
  // The queue is told while the old object still exists, because it is identified by its address.
  if (held)
    scriptCbQueue().removeFunc(held.get());
  // The old object outlives the copy, so assigning a slot its own value works.
  std::unique_ptr<Sdbind::Object> previous = std::move(held);
  held = std::make_unique<Sdbind::Object>(value);
  previous.reset();
}

void ScriptCbSlot::reset()
{
  if (!held)
    return;
  // Same order as in assign: first out of the queue, then released. The release happens on the
  // calling thread, without the hand-over ScriptObjHolder has.
  scriptCbQueue().removeFunc(held.get());
  held.reset();
}

bool ScriptCbOwnerVoid::call(const Sdbind::Object &f)
{
  return rootFunction(f).call();
}
bool ScriptCbOwnerBool::call(const Sdbind::Object &f)
{
  return rootFunction(f).callWithBool(value);
}
bool ScriptCbOwnerInt::call(const Sdbind::Object &f)
{
  return rootFunction(f).callWithInt(value);
}
bool ScriptCbOwnerString::call(const Sdbind::Object &f)
{
  return rootFunction(f).callWithString(text.data(), int64_t(text.size()));
}
bool ScriptCbCalleeBool::call(const Sdbind::Object &f)
{
  return rootFunction(f).callWithBool(value);
}
bool ScriptCbCalleeInt::call(const Sdbind::Object &f)
{
  return rootFunction(f).callWithInt(value);
}
bool ScriptCbCalleeString::call(const Sdbind::Object &f)
{
  return rootFunction(f).callWithString(text.data(), int64_t(text.size()));
}

// Once this returns, a callback still to come neither writes to config nor sets done, since both
// check the flag under the same mutex.
void CdnTableExchange::cancel()
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  cancelled = true;
}

bool CdnTableExchange::isCancelled()
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  return cancelled;
}

TableScriptCbOwnerCdnTable::TableScriptCbOwnerCdnTable(ScriptObjHolder &source, std::shared_ptr<CdnTableExchange> shared)
    : ScriptCbOwner(source), exchange(std::move(shared))
{
  // Takes a private copy, so call can build its table without holding the mutex while the script
  // runs.
  std::lock_guard<std::recursive_mutex> hold(exchange->mutex);
  config = exchange->config;
}

// Signals from the destructor rather than from call, so whoever waits on done is released even
// when the callback failed or was dropped without being called.
TableScriptCbOwnerCdnTable::~TableScriptCbOwnerCdnTable()
{
  std::lock_guard<std::recursive_mutex> hold(exchange->mutex);
  if (!exchange->cancelled)
    exchange->done.set();
}

// Hands the script a table of the copied entries and merges the table it returns into the shared
// config. Returned keys overwrite or add; entries the script leaves out stay as they were.
bool TableScriptCbOwnerCdnTable::call(const Sdbind::Object &f)
{
  Sdbind::TableObject table(f.getVM());
  for (const auto &entry : config)
    setStringSlot(table, entry.first, entry.second);
  Sdbind::Object returned;
  if (!rootFunction(f).evaluateWithObject(table, returned))
    return false;
  // Locked only after the script has returned. A cancel that came meanwhile discards the result
  // but still counts as a successful call.
  std::lock_guard<std::recursive_mutex> hold(exchange->mutex);
  if (exchange->cancelled)
    return true;
  Sdbind::TableIterator walk(returned);
  Sdbind::Object key, value;
  while (walk.next(key, value))
  {
    // Entries with other key types, such as array indexes, are skipped.
    if (key.getType() != SDTYPE_STRING)
      continue;
    exchange->config[cdnValueText(key)] = cdnValueText(value);
  }
  return true;
}

// Picks the unit (3, 2, 1 or 0 for steps of 1024) and cuts the value to one decimal without
// rounding up. 600 MiB is 0.58 of the largest unit and gives {0.5, 3}; 300 MiB gives {300, 2}.
SizeWithUnit formatSizeWithUnit(int64_t bytes)
{
  // Computed in double, compared as the float the script receives.
  const double x = double(bytes);
  const double g = x * 0x1p-30;
  if (float(g) >= 0.5f)
    return {float(trunc(g * 10) * 0.1), 3};
  const double m = x * 0x1p-20;
  if (float(m) >= 0.5f)
    return {float(trunc(m * 10) * 0.1), 2};
  const double k = x * 0x1p-10;
  // Unlike the larger units this needs more than one whole: 1024 bytes stay {1024, 0}, while 1536
  // give {1.5, 1}. Negative sizes also end up as plain bytes.
  if (float(k) > 1.0f)
    return {float(trunc(k * 10) * 0.1), 1};
  return {float(x), 0};
}

// Everything is converted here, so the call made later does not need the status object. The speed
// is summed before its unit is chosen: two rates of 307200 each show as {300, 1}, but their sum as
// {0.5, 2}.
ScriptCbCalleeNetwork::ScriptCbCalleeNetwork(const Sdbind::Object *f, const KedNetStatus &s, bool dedupe)
    : ScriptCbCallee(f, dedupe), total(formatSizeWithUnit(s.wanted)), downloaded(formatSizeWithUnit(s.downloaded)),
      speed(formatSizeWithUnit(s.btDownloadRate + s.webSeedDownloadRate)), uspeed(formatSizeWithUnit(s.uploadRate)),
      rest(formatSizeWithUnit(s.remaining)), p2p(formatSizeWithUnit(s.btDownloadRate)),
      http(formatSizeWithUnit(s.webSeedDownloadRate)), p2p_seeds(s.btConnections), http_seeds(s.webSeedConnections),
      eta(int32_t(s.timeLeft)), active(int32_t(s.activeTime))
{
}

bool ScriptCbCalleeNetwork::call(const Sdbind::Object &f)
{
  SDVM *vm = f.getVM();
  Sdbind::TableObject table(vm);
  auto put = [&](const char *name, const tagSDObject &value) { table.setValue(name, Sdbind::Object(vm, value)); };
  // Each size takes two slots, the number and its unit, and a script needs both to read it.
  auto putSize = [&](const char *name, const char *unitName, const SizeWithUnit &size)
  {
    put(name, make_float(size.value));
    put(unitName, make_integer(size.unit));
  };
  putSize("total", "total_m", total);
  putSize("downloaded", "downloaded_m", downloaded);
  putSize("speed", "speed_m", speed);
  putSize("uspeed", "uspeed_m", uspeed);
  putSize("rest", "rest_m", rest);
  putSize("p2p", "p2p_m", p2p);
  putSize("http", "http_m", http);
  put("p2p_seeds", make_integer(p2p_seeds));
  put("http_seeds", make_integer(http_seeds));
  put("eta", make_integer(eta));
  put("active", make_integer(active));
  return rootFunction(f).callWithObject(table);
}

// The name for log lines; empty when the object has no machine or the function no name.
std::string scriptFunctionName(const Sdbind::Object &func)
{
  SDVM *vm = func.getVM();
  if (!vm)
    return std::string();
  int64_t top = svm_get_top(vm);
  func.push();
  const char *name = nullptr;
  if (svm_push_closure_name(vm, -1) == 0)
    svm_get_string(vm, -1, &name);
  // Copied before the stack is restored, because the characters belong to a string on it.
  std::string text = name ? name : "";
  svm_set_top(vm, top);
  // A failed name lookup must not leave its error behind in the machine.
  svm_clear_error(vm);
  return text;
}

// Runs one callback if its function is a script closure. A missing function, null or a string is
// passed over silently, while other types are logged. A failed call is logged with the function's
// name and goes no further.
void callScriptCallback(ScriptCbBase &callback)
{
  const Sdbind::Object *func = callback.getFunc();
  const uint32_t type = func ? func->getType() : SDTYPE_NULL;
  if (type == SDTYPE_NULL || type == SDTYPE_STRING)
    return;
  if (type != SDTYPE_CLOSURE)
  {
    logdbg("Script callback of invalid type 0x%08X", type);
    return;
  }
  if (!callback.call(*func))
    logdbg("Script callback %s call failed", scriptFunctionName(*func).c_str());
}
