// The objects that carry a result from any thread to a script function on the main
// thread: the holders of script references that never drop one off the main thread, and
// the callback kinds that the script callback queue calls once and destroys.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "updater/core/keSync.h"

struct KedNetStatus;

// An owning pointer to one held script value. Destroyed off the main thread it hands
// the value to the main thread through the callback queue instead of dropping the
// reference where the VM must not be touched.
class ScriptObjHolder
{
public:
  ScriptObjHolder() = default;
  // A held copy of the value with its own reference (main thread).
  explicit ScriptObjHolder(const Sdbind::Object &value);
  ~ScriptObjHolder();
  ScriptObjHolder(const ScriptObjHolder &) = delete;
  ScriptObjHolder &operator=(const ScriptObjHolder &) = delete;

  // Lets go of the value as the destructor does; the holder is empty afterwards.
  void clear();
  bool empty() const { return held == nullptr; }
  const Sdbind::Object *get() const { return held.get(); }
  // Hands the held value over; the holder is empty afterwards.
  std::unique_ptr<Sdbind::Object> take() { return std::move(held); }

protected:
  std::unique_ptr<Sdbind::Object> held;
};

// A reassignable callback slot of an object that lives on the main thread. Every change
// first removes the queued calls of the function it held, so a borrowed notification
// never outlives the value it names.
class ScriptCbSlot : public ScriptObjHolder
{
public:
  ScriptCbSlot() = default;
  ~ScriptCbSlot();

  void assign(const Sdbind::Object &value);
  void reset();
};

// One pending call of a script function. The queue calls it at most once on the main
// thread and destroys it there.
class ScriptCbBase
{
public:
  virtual ~ScriptCbBase() = default;
  // Pushes this kind's arguments and calls func with the root table as `this`; true
  // when the call succeeded.
  virtual bool call(const Sdbind::Object &func) = 0;
  // The value to call; null when there is none.
  virtual const Sdbind::Object *getFunc() const = 0;
  // Whether destroying the object releases a script reference (it must then happen on
  // the main thread).
  virtual bool ownsFunction() const { return false; }

  // Posting replaces queued calls of the same function value.
  bool dedupe = false;
  // The object posted before this one while both wait for the main thread to take
  // them; the queue's own link, so that a post allocates nothing of its own.
  ScriptCbBase *queueNext = nullptr;
};

// One-shot results: the object owns the function, taken out of a holder, so it is
// delivered once; the reference is released when the queue destroys the object.
class ScriptCbOwner : public ScriptCbBase
{
public:
  explicit ScriptCbOwner(ScriptObjHolder &source) : func(source.take()) {}
  explicit ScriptCbOwner(std::unique_ptr<Sdbind::Object> value) : func(std::move(value)) {}
  const Sdbind::Object *getFunc() const override { return func.get(); }
  bool ownsFunction() const override { return true; }

protected:
  std::unique_ptr<Sdbind::Object> func;
};

// Repeated notifications: the function belongs to the creator, which keeps it alive
// (a slot purges the queue before it changes).
class ScriptCbCallee : public ScriptCbBase
{
public:
  ScriptCbCallee(const Sdbind::Object *borrowed, bool dedupeCalls) : func(borrowed) { dedupe = dedupeCalls; }
  const Sdbind::Object *getFunc() const override { return func; }

protected:
  const Sdbind::Object *func;
};

class ScriptCbOwnerVoid : public ScriptCbOwner
{
public:
  explicit ScriptCbOwnerVoid(ScriptObjHolder &source) : ScriptCbOwner(source) {}
  bool call(const Sdbind::Object &f) override;
};

class ScriptCbOwnerBool : public ScriptCbOwner
{
public:
  ScriptCbOwnerBool(ScriptObjHolder &source, bool value) : ScriptCbOwner(source), value(value) {}
  bool call(const Sdbind::Object &f) override;
  bool value;
};

class ScriptCbOwnerInt : public ScriptCbOwner
{
public:
  ScriptCbOwnerInt(ScriptObjHolder &source, int32_t value) : ScriptCbOwner(source), value(value) {}
  bool call(const Sdbind::Object &f) override;
  int32_t value;
};

class ScriptCbOwnerString : public ScriptCbOwner
{
public:
  ScriptCbOwnerString(ScriptObjHolder &source, std::string text) : ScriptCbOwner(source), text(std::move(text)) {}
  bool call(const Sdbind::Object &f) override;
  std::string text;
};

// Never calls its function: it exists so that the reference is released on the main
// thread when the queue destroys it.
class ScriptCbOwnerFree : public ScriptCbOwner
{
public:
  explicit ScriptCbOwnerFree(std::unique_ptr<Sdbind::Object> value) : ScriptCbOwner(std::move(value)) {}
  bool call(const Sdbind::Object &) override { return true; }
};

// The text-to-text CDN configuration shared by the thread that posts it and the table
// callback: both own it, so whichever side finishes last frees it, and a poster that
// stops waiting never leaves the callback pointing into a freed frame.
struct CdnTableExchange
{
  explicit CdnTableExchange(std::map<std::string, std::string> initial) : config(std::move(initial)) {}
  // The poster stops waiting: nothing is written into config and done is not set.
  void cancel();
  bool isCancelled();

  std::recursive_mutex mutex; // guards config and cancelled
  std::map<std::string, std::string> config;
  bool cancelled = false;
  KeEvent done; // set when the callback is gone, unless cancelled
};

// Hands the CDN configuration to the script as a table and writes the table the script
// returns back into the exchange.
class TableScriptCbOwnerCdnTable : public ScriptCbOwner
{
public:
  // Copies the exchange's configuration as it is now.
  TableScriptCbOwnerCdnTable(ScriptObjHolder &source, std::shared_ptr<CdnTableExchange> exchange);
  ~TableScriptCbOwnerCdnTable() override;
  bool call(const Sdbind::Object &f) override;

private:
  std::map<std::string, std::string> config;
  std::shared_ptr<CdnTableExchange> exchange;
};

class ScriptCbCalleeBool : public ScriptCbCallee
{
public:
  ScriptCbCalleeBool(const Sdbind::Object *f, bool value, bool dedupe) : ScriptCbCallee(f, dedupe), value(value) {}
  bool call(const Sdbind::Object &f) override;
  bool value;
};

class ScriptCbCalleeInt : public ScriptCbCallee
{
public:
  ScriptCbCalleeInt(const Sdbind::Object *f, int32_t value, bool dedupe) : ScriptCbCallee(f, dedupe), value(value) {}
  bool call(const Sdbind::Object &f) override;
  int32_t value;
};

class ScriptCbCalleeString : public ScriptCbCallee
{
public:
  ScriptCbCalleeString(const Sdbind::Object *f, std::string text, bool dedupe) : ScriptCbCallee(f, dedupe), text(std::move(text))
  {
  }
  bool call(const Sdbind::Object &f) override;
  std::string text;
};

// A size as shown to the player: value and unit (0 bytes, 1 KiB, 2 MiB, 3 GiB), one
// decimal cut, never rounded up.
struct SizeWithUnit
{
  float value;
  int32_t unit;
};
SizeWithUnit formatSizeWithUnit(int64_t bytes);

// The download figures of a project as one table.
class ScriptCbCalleeNetwork : public ScriptCbCallee
{
public:
  ScriptCbCalleeNetwork(const Sdbind::Object *f, const KedNetStatus &status, bool dedupe);
  bool call(const Sdbind::Object &f) override;

  SizeWithUnit total, downloaded, speed, uspeed, rest, p2p, http;
  int32_t p2p_seeds, http_seeds, eta, active;
};

// Calls an object the caller keeps (not queued) on the main thread, as the queue would;
// the object is not destroyed.
void callScriptCallback(ScriptCbBase &callback);

// The name of a held closure (for log lines; main thread), or "".
std::string scriptFunctionName(const Sdbind::Object &func);
