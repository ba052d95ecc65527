/*
 * Exposes a compiled regular expression to scripts as a class that is itself the module's export.
 * The matching is done by the base class; the methods here add null checks, choose between
 * measured and unmeasured text and turn successive matches into callbacks or a script array.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindRegexp2.h"

#include "prog/daruRoda/marlet/sdbind/sdbindArgs.h"
#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/stdlib/sdModules.h"

namespace
{
constexpr char MODULE_NAME[] = "regexp2";
} // namespace

bool bindmarlet::RegExp::match(const char *text)
{
  return text && partialMatch(text);
}

bool bindmarlet::RegExp::fullmatch(const char *text)
{
  return text && fullMatch(text);
}

bool bindmarlet::RegExp::match(std::string_view text)
{
  return partialMatch(text.data(), text.size());
}

bool bindmarlet::RegExp::fullmatch(std::string_view text)
{
  return fullMatch(text.data(), text.size());
}

const char *bindmarlet::RegExp::replace(const char *rewrite, const char *text)
{
  if (!rewrite || !text)
    return nullptr;
  return replaceAll(rewrite, text);
}

const char *bindmarlet::RegExp::pattern()
{
  return getPattern();
}

void bindmarlet::RegExp::forEachMatch(const char *rewrite, const char *text, const std::function<void(const char *)> &callback)
{
  // Tested first, since calling an empty std::function throws.
  if (!callback)
    return;
  // The cursor carries the position between calls, and a null item ends the iteration.
  MatchCursor cursor;
  beginMatches(cursor, text);
  while (const char *item = nextMatch(cursor, rewrite))
    callback(item);
}

int64_t bindmarlet::RegExp::sdMultiExtract(SDVM *vm)
{
  if (!Sdbind::check_instance_arg<RegExp>(vm, 1))
    return -1;
  // Null for an instance made without its constructor, which then yields an empty array instead of
  // an error.
  RegExp *self = Sdbind::ClassType<RegExp>::getInstance(vm, 1, false);
  Sdbind::StringArg rewrite(vm, 2);
  Sdbind::StringArg text(vm, 3);
  Sdbind::ArrayObject items(vm, 0);
  if (self)
  {
    // The array stays on the stack during the iteration: once an item is pushed, the array is at
    // -2 for the append.
    items.push();
    self->forEachMatch(rewrite.chars, text.chars,
                       [vm](const char *item)
                       {
                         svm_push_string(vm, item, -1);
                         svm_append_to_array(vm, -2);
                       });
    svm_pop(vm, 1);
  }
  items.push();
  return 1;
}

void bindmarlet::bind_regexp2(SdModules &modules)
{
  Sdbind::ClassBinder<RegExp> binder(modules.getVM(), MODULE_NAME);
  // The counts include the receiver. The casts pick the string_view overloads, which take the
  // known length.
  binder.bindConstructor(Sdbind::constructWithString<RegExp>, 2)
      .bindMethod("match", static_cast<bool (RegExp::*)(std::string_view)>(&RegExp::match), 2)
      .bindMethod("fullmatch", static_cast<bool (RegExp::*)(std::string_view)>(&RegExp::fullmatch), 2)
      .bindMethod("replace", &RegExp::replace, 3)
      .bindNativeMethod("multiExtract", &RegExp::sdMultiExtract, 3)
      .bindMethod("pattern", &RegExp::pattern, 1);
  Sdbind::Object classObject = binder.getClassObject();
  // A second registration in the same VM is refused by the manager and changes nothing.
  modules.addNativeModule(MODULE_NAME, classObject);
}
