// A script world for code generation tests: compiles Marlet source with a bindings
// table holding print(), runs it, and lists its prototypes.
#pragma once

#include <sstream>
#include <string>

#include "script/compiler/bytecodeListing.h"
#include "script/compiler/compiler.h"
#include "script/compiler/instructionSet.h"
#include "script/vm/scriptWorld.h"
#include "script/vm/sdTable.h"
#include "script/vm/sdVM.h"

namespace cgtest
{
namespace detail
{
// Declared ahead of its definition because Runner's world member needs the table list in its
// initializer, while the native functions that fill the list follow further down.
inline const NativeRegistration *const *test_delegates();
}
// Small built-in delegates for tests: array append/len, table len, string subst/len.
inline const NativeRegistration *const *detail_delegates()
{
  return detail::test_delegates();
}

// Compiles and runs scripts against one VM that lives as long as the object. The constructor
// publishes this through current_runner(), which print() writes to, so keep only one Runner alive
// at a time: a second would take over the output, and destroying either clears the pointer. The
// stored address is also why copying is deleted.
class Runner
{
public:
  Runner();
  ~Runner();
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;

  // True with the prototype; false with the VM's last error in error.
  bool compile(const std::string &source, ValueRef &proto, std::string &error, const char *name = "test.mrl");
  // What print() wrote, then "<error: TEXT>" when compiling or running failed.
  std::string run(const std::string &source);
  // The listing of the main prototype (nested ones first).
  std::string listing(const std::string &source);
  // Only the instruction lines of the main function, opcode name and four operands.
  // nested >= 0: the words of that nested function of the main one instead.
  std::string words(const std::string &source, int nested = -1);

  // Declared first so that it is destroyed last: vmHold and bindings refer to objects created in
  // this world and must let go of them before it disappears.
  ScriptWorld world{detail_delegates()};
  // A plain pointer for convenience; vmHold holds the reference to the VM.
  SDVM *vm = nullptr;
  ValueRef vmHold;
  ValueRef bindings;
  std::string output;
};
} // namespace cgtest

namespace cgtest
{
inline Runner *&current_runner()
{
  // A static inside an inline function is one object for the whole program, so tests in several
  // source files share it without a separate definition.
  static Runner *runner = nullptr;
  return runner;
}
namespace detail
{

inline std::string text_of(SDVM *vm, const tagSDObject &v)
{
  ValueRef s;
  if (!vm->toString(v, s.value) || s.value.type != SDTYPE_STRING)
    return "<?>";
  return std::string(s.value.string->chars, size_t(s.value.string->length));
}

// A native leaves its result on the stack and returns 1. Returning 0, as array_append does, means
// there is no result.
inline int64_t push_result(SDVM *vm, const tagSDObject &v)
{
  vm->push(v);
  return 1;
}

inline int64_t array_append(SDVM *vm)
{
  vm->stack.data[vm->stackBase].array->append(vm->stack.data[vm->stackBase + 1]);
  return 0;
}

inline int64_t container_len(SDVM *vm)
{
  // Slot stackBase holds the object the method was called on. Anything that is neither array nor
  // table is read as a string, which fits because test_delegates registers this function for those
  // three types alone.
  const tagSDObject &self = vm->stack.data[vm->stackBase];
  int64_t n = self.type == SDTYPE_ARRAY   ? self.array->size()
              : self.type == SDTYPE_TABLE ? self.table->usedCount
                                          : self.string->length;
  return push_result(vm, make_integer(n));
}

// "{N}" in the string becomes the text of argument N.
inline int64_t string_subst(SDVM *vm)
{
  const SDString *fmt = vm->stack.data[vm->stackBase].string;
  // The string itself is not counted, so {0} refers to the slot right after it.
  int64_t args = vm->stackTop - vm->stackBase - 1;
  std::string out;
  for (int64_t i = 0; i < fmt->length; i++)
  {
    char c = fmt->chars[i];
    int64_t close = i + 1;
    while (c == '{' && close < fmt->length && fmt->chars[close] >= '0' && fmt->chars[close] <= '9')
      close++;
    // A placeholder needs at least one digit and a closing brace; anything else is copied as it
    // stands. With the argument 7, "{0}-{x}" becomes "7-{x}".
    if (c == '{' && close > i + 1 && close < fmt->length && fmt->chars[close] == '}')
    {
      int64_t n = std::stoll(std::string(fmt->chars + i + 1, size_t(close - i - 1)));
      // A number beyond the arguments adds nothing, so the placeholder disappears from the result.
      if (n < args)
        out += text_of(vm, vm->stack.data[vm->stackBase + 1 + n]);
      // The loop's own increment then steps over the closing brace.
      i = close;
      continue;
    }
    out += c;
  }
  return push_result(vm, make_string(vm->shared, out.data(), int64_t(out.size())));
}

inline const NativeRegistration *const *test_delegates()
{
  // The parameter counts include the object itself: append takes the array and one value. A row
  // with a null name ends each table. The tables are static because the returned list points into
  // them.
  static const NativeRegistration arrayRows[] = {{"append", array_append, 2, nullptr, nullptr, false, false},
                                                 {"len", container_len, 1, nullptr, nullptr, true, false},
                                                 {nullptr, nullptr, 0, nullptr, nullptr, false, false}};
  static const NativeRegistration tableRows[] = {{"len", container_len, 1, nullptr, nullptr, true, false},
                                                 {nullptr, nullptr, 0, nullptr, nullptr, false, false}};
  static const NativeRegistration stringRows[] = {{"subst", string_subst, -1, nullptr, nullptr, true, false},
                                                  {"len", container_len, 1, nullptr, nullptr, true, false},
                                                  {nullptr, nullptr, 0, nullptr, nullptr, false, false}};
  // Zero-initialised, so types without a table here keep a null entry.
  static const NativeRegistration *lists[DD_COUNT] = {};
  lists[DD_ARRAY] = arrayRows;
  lists[DD_TABLE] = tableRows;
  lists[DD_STRING] = stringRows;
  return lists;
}

inline int64_t print_native(SDVM *vm)
{
  int64_t args = vm->stackTop - vm->stackBase;
  // Slot 0 is the this object, so printing starts at 1. print(1, "a") adds "1 a" and a line break
  // to the output.
  for (int64_t i = 1; i < args; i++)
  {
    if (i > 1)
      current_runner()->output += " ";
    current_runner()->output += text_of(vm, vm->stack.data[vm->stackBase + i]);
  }
  current_runner()->output += "\n";
  return 0;
}
} // namespace detail

inline Runner::Runner()
{
  vm = create_vm(world.get(), 1024);
  vmHold.assign(make_object(SDTYPE_THREAD, vm));
  SDTable *t = SDTable::create(world.get(), 0);
  bindings.assign(make_table_value(t));
  SDNativeClosure *print = SDNativeClosure::create(world.get(), detail::print_native, 0);
  print->name.assign(make_string(world.get(), "print"));
  t->newSlot(make_string(world.get(), "print"), make_object(SDTYPE_NATIVECLOSURE, print));
  current_runner() = this;
}

inline Runner::~Runner()
{
  // The pointer and the bindings go first, while the VM still works; finalize comes last. The
  // members then release what is left.
  current_runner() = nullptr;
  bindings.reset();
  vm->finalize();
}

inline bool Runner::compile(const std::string &source, ValueRef &proto, std::string &error, const char *name)
{
  // Clears an error left by an earlier call, so the text reported below belongs to this
  // compilation.
  vm->lastError.reset();
  if (SDCompilation::compile_source(vm, source.data(), source.size(), &bindings.value, name, proto, false))
    return true;
  const tagSDObject &e = vm->lastError.value;
  error = e.type == SDTYPE_STRING ? std::string(e.string->chars, size_t(e.string->length)) : "<no message>";
  return false;
}

inline std::string Runner::run(const std::string &source)
{
  output.clear();
  ValueRef proto;
  std::string error;
  if (!compile(source, proto, error))
    return output + "<error: " + error + ">";
  ValueRef closure;
  vm->makeClosure(closure.value, proto.value.proto);
  // Remembers the stack height, pushes the root table as the single argument, this, and cuts back
  // to the old height whether or not execute succeeded, so one Runner can run many scripts in
  // turn.
  int64_t base = vm->stackTop;
  vm->push(vm->rootTable.value);
  ValueRef result;
  bool ok = vm->execute(closure.value, 1, base, result.value, false);
  vm->pop(vm->stackTop - base);
  // What the script printed before it failed stays in front of the error text, so a test can see
  // how far it got.
  if (!ok)
    return output + "<error: " + detail::text_of(vm, vm->lastError.value) + ">";
  return output;
}

inline std::string Runner::listing(const std::string &source)
{
  ValueRef proto;
  std::string error;
  if (!compile(source, proto, error))
    return "<error: " + error + ">";
  SDCompilation::MemoryOutputStream out;
  SDCompilation::dump_function_proto(out, proto.value.proto, true, -1);
  return std::string(reinterpret_cast<const char *>(out.data()), out.size());
}

inline std::string Runner::words(const std::string &source, int nested)
{
  ValueRef proto;
  std::string error;
  if (!compile(source, proto, error))
    return "<error: " + error + ">";
  // p borrows from proto, which keeps the main prototype alive until the text is built. A nested
  // value of 0 or more must be a valid index into its functions.
  const SDFunctionProto *p = proto.value.proto;
  if (nested >= 0)
    p = p->functions[nested].proto;
  std::ostringstream s;
  for (uint32_t i = 0; i < p->instructionCount; i++)
  {
    const SDInstruction &ins = p->instructions[i];
    const char *n = sd_opcode_name(ins.op);
    if (i)
      s << "; ";
    // Adding 4 skips the _OP_ prefix, so a jump reads like "JMP 0 7 0 0". The int casts make
    // byte-sized operands print as numbers instead of characters.
    s << (n ? n + 4 : "?") << " " << int(ins.target) << " " << ins.wide << " " << int(ins.byte2) << " " << int(ins.byte3);
  }
  return s.str();
}
} // namespace cgtest
