#include "script/vm/sdVM.h"

#include "script/vm/scriptWorld.h"
#include "script/vm/testasm/asmPrograms.h"
#include "script/vm/testasm/vmAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// The hook is a plain function without a user pointer, so it finds the current test's vector here.
// It is null outside a test, and events are then dropped.
std::vector<std::string> *g_events = nullptr;

// Writes an event as kind, line and function name, for example c:10:main. The kinds used below are
// c for a call, l for a line and r for a return; a null name becomes an empty one.
void record_hook(SDVM *, int64_t event, const char *, int64_t line, const char *name)
{
  if (g_events)
    g_events->push_back(std::string(1, char(event)) + ":" + std::to_string(line) + ":" + (name ? name : ""));
}

class VmTest : public ::testing::Test
{
protected:
  ScriptWorld world;
  SDVM *vm = nullptr;
  ValueRef vmHold;
  std::vector<std::string> events;

  void SetUp() override
  {
    vm = create_vm(world.get(), 1024);
    vmHold.assign(make_object(SDTYPE_THREAD, vm));
    g_events = &events;
  }
  void TearDown() override
  {
    // Cleared before finalize() and before events is destroyed, so that a late hook call cannot
    // write to a dead vector.
    g_events = nullptr;
    vm->finalize();
  }

  // The type name in front tells values with equal text apart, such as integer:1, float:1 and
  // string:1. The length is used rather than the terminating zero, so embedded zero bytes survive.
  // EXPECT is used because ASSERT needs a function returning void.
  std::string render(const tagSDObject &v)
  {
    ValueRef s;
    EXPECT_TRUE(vm->toString(v, s.value));
    return std::string(value_type_name(v) ? value_type_name(v) : "?") + ":" +
           std::string(s.value.string->chars, size_t(s.value.string->length));
  }

  // Runs the program with `this` = the root table; "error:<text>" on failure.
  std::string run(const std::string &text, bool hooks)
  {
    ValueRef closure;
    std::string error;
    if (!assemble_closure(world.get(), text, closure, error))
      return "asm:" + error;
    // Without this, a failure that sets no error would show the previous run's text; the cases
    // that expect error:null:null depend on it.
    vm->lastError.reset();
    // executeWithHooks is the loop that reports events. The flag and the function are set only for
    // it and cleared after the run, on failure too.
    vm->debugHookFlag = hooks ? 1 : 0;
    vm->nativeDebugHook = hooks ? record_hook : nullptr;
    int64_t base = vm->stackTop;
    vm->push(vm->rootTable.value);
    ValueRef result;
    bool ok = hooks ? vm->executeWithHooks(closure.value, 1, base, result.value, false)
                    : vm->execute(closure.value, 1, base, result.value, false);
    vm->pop(vm->stackTop - base);
    vm->debugHookFlag = 0;
    vm->nativeDebugHook = nullptr;
    if (!ok)
    {
      // A string error appears bare, as in error:boom; another value goes through render() and
      // keeps its type, as in error:integer:7.
      const tagSDObject &e = vm->lastError.value;
      return "error:" + (e.type == SDTYPE_STRING ? std::string(e.string->chars, size_t(e.string->length)) : render(e));
    }
    return render(result.value);
  }
};

// One program and the text run() must return for it. In the programs t, b, c and w are an
// instruction's operands, K: marks a literal, F: a float and @ a jump to a label. Register 0 holds
// `this`, here the root table, and a function's parameters follow from register 1. As a target 255
// means none, so RETURN t=255 gives null whatever w says.
struct Case
{
  const char *name;
  const char *program;
  const char *expected;
};

// Some expectations worked out. Shift right logical: 66 masks to 2 and -16 is 2^64 - 16 unsigned,
// which gives 2^62 - 4. Pinc table: PINC yields the old 5 and stores 6, so the product is 30.
// Pincl keeps old: 3 * 5 = 15. Concat in place: ab-3-3 is doubled and then joined to the literal
// ab. String index negative: -1 counts from the end and gives c, which is 99, while an array
// refuses a negative index. Array float key: 0.9 truncates to index 0.
const Case CASES[] = {
    {"loadint", ".func m\nLOADINT t=1 w=5\nRETURN t=0 w=1\n.end", "integer:5"},
    {"return none", ".func m\nLOADINT t=1 w=5\nRETURN t=255 w=1\n.end", "null:null"},
    {"add wraps",
     ".func m\nLOAD t=1 w=K:9223372036854775807\nLOADINT t=2 w=1\nADD t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "integer:-9223372036854775808"},
    {"int plus float", ".func m\nLOADINT t=1 w=1\nLOADFLOAT t=2 w=F:0.5\nADD t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "float:1.5"},
    {"float plus float", ".func m\nLOADFLOAT t=1 w=F:0.5\nLOADFLOAT t=2 w=F:0.25\nADD t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "float:0.75"},
    {"float minus float", ".func m\nLOADFLOAT t=1 w=F:2.5\nLOADFLOAT t=2 w=F:0.75\nSUB t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "float:1.75"},
    {"float times float", ".func m\nLOADFLOAT t=1 w=F:1.5\nLOADFLOAT t=2 w=F:-2\nMUL t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "float:-3"},
    {"div overflow",
     ".func m\nLOAD t=1 w=K:-9223372036854775808\nLOADINT t=2 w=-1\nDIV t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "error:integer overflow"},
    {"div zero", ".func m\nLOADINT t=1 w=7\nLOADINT t=2 w=0\nDIV t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "error:division by zero"},
    {"float div zero", ".func m\nLOADFLOAT t=1 w=F:7\nLOADINT t=2 w=0\nDIV t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "error:float division by zero"},
    {"float div nan", ".func m\nLOADFLOAT t=1 w=F:1\nLOADFLOAT t=2 w=F:nan\nDIV t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "error:float division by zero"},
    {"div truncates", ".func m\nLOADINT t=1 w=7\nLOADINT t=2 w=-2\nDIV t=3 b=1 w=2\nRETURN t=0 w=3\n.end", "integer:-3"},
    {"mod sign", ".func m\nLOADINT t=1 w=-7\nLOADINT t=2 w=3\nMOD t=3 b=1 w=2\nRETURN t=0 w=3\n.end", "integer:-1"},
    {"mod min by -1",
     ".func m\nLOAD t=1 w=K:-9223372036854775808\nLOADINT t=2 w=-1\nMOD t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "integer:0"},
    {"mod zero", ".func m\nLOADINT t=1 w=7\nLOADINT t=2 w=0\nMOD t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "error:integer modulo by zero"},
    {"mod float", ".func m\nLOADINT t=1 w=5\nLOADFLOAT t=2 w=F:2\nMOD t=3 b=1 w=2\nRETURN t=0 w=3\n.end", "float:1"},
    {"int plus null", ".func m\nLOADINT t=1 w=5\nLOADNULLS t=2 w=1\nADD t=3 b=1 w=2\nRETURN t=0 w=3\n.end", "integer:5"},
    {"float times null", ".func m\nLOADFLOAT t=1 w=F:1.5\nLOADNULLS t=2 w=1\nMUL t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "float:0"},
    {"null plus null", ".func m\nLOADNULLS t=1 w=2\nADD t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "error:arith op + on between 'null' and 'null'"},
    {"and with null", ".func m\nLOADINT t=1 w=5\nLOADNULLS t=2 w=1\nBITW t=3 b=1 w=2 c=0\nRETURN t=0 w=3\n.end",
     "integer:0"},
    {"shift right logical", ".func m\nLOADINT t=1 w=-16\nLOADINT t=2 w=66\nBITW t=3 b=1 w=2 c=6\nRETURN t=0 w=3\n.end",
     "integer:4611686018427387900"},
    {"bitwise invalid code", ".func m\nLOADINT t=1 w=1\nBITW t=3 b=1 w=1 c=1\nRETURN t=0 w=3\n.end",
     "error:internal vm error bitwise op failed"},
    {"bitwise strings", ".func m\nLOAD t=1 w=K:\"a\"\nBITW t=3 b=1 w=1 c=0\nRETURN t=0 w=3\n.end",
     "error:bitwise op between 'string' and 'string'"},
    {"concat", ".func m\nLOAD t=1 w=K:\"a\"\nLOADINT t=2 w=1\nADD t=3 b=1 w=2\nADD t=4 b=2 w=1\nADD t=5 b=3 w=4\nRETURN t=0 w=5\n.end",
     "string:a11a"},
    // Grown where it lies while only its register holds it (with an integer, then with
    // itself); a literal's text is copied instead.
    {"concat in place",
     ".func m\nLOAD t=1 w=K:\"ab\"\nLOADINT t=2 w=-3\nADD t=3 b=1 w=2\nADD t=3 b=3 w=2\nADD t=3 b=3 w=3\nADD t=1 b=1 "
     "w=3\nRETURN t=0 w=1\n.end",
     "string:abab-3-3ab-3-3"},
    {"concat float", ".func m\nLOAD t=1 w=K:\"x\"\nLOADFLOAT t=2 w=F:1.5\nADD t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
     "string:x1.5"},
    {"eq int float", ".func m\nLOADINT t=1 w=1\nLOADFLOAT t=2 w=F:1\nEQ t=3 b=1 w=2\nRETURN t=0 w=3\n.end", "bool:true"},
    {"eq zero null", ".func m\nLOADINT t=1 w=0\nLOADNULLS t=2 w=1\nEQ t=3 b=1 w=2\nRETURN t=0 w=3\n.end", "bool:false"},
    {"eq literal", ".func m\nLOAD t=1 w=K:\"s\"\nEQ t=3 b=1 w=K:\"s\" c=1\nRETURN t=0 w=3\n.end", "bool:true"},
    {"ne nan", ".func m\nLOADFLOAT t=1 w=F:nan\nNE t=3 b=1 w=1\nRETURN t=0 w=3\n.end", "bool:false"},
    {"jz negative zero",
     ".func m\nLOADFLOAT t=1 w=F:-0.0\nJZ t=1 w=@f b=0\nLOADINT t=2 w=1\nRETURN t=0 w=2\nf:\nLOADINT t=2 w=2\nRETURN t=0 w=2\n.end",
     "integer:2"},
    {"not table", ".func m\nNEWOBJ t=1 c=0\nNOT t=2 w=1\nRETURN t=0 w=2\n.end", "bool:false"},
    {"nullcall null", ".func m\nLOADINT t=2 w=3\nLOADNULLS t=1 w=1\nNULLCALL t=2 w=1 b=0 c=1\nRETURN t=0 w=2\n.end",
     "null:null"},
    {"nullcall integer", ".func m\nLOADINT t=1 w=3\nNULLCALL t=2 w=1 b=0 c=1\nRETURN t=0 w=2\n.end",
     "error:attempt to call 'integer'"},
    {"call integer", ".func m\nLOADINT t=1 w=3\nCALL t=2 w=1 b=0 c=1\nRETURN t=0 w=2\n.end",
     "error:attempt to call 'integer'"},
    {"cmp three-way", ".func m\nLOADINT t=1 w=2\nLOADFLOAT t=2 w=F:1.5\nCMP t=3 b=1 w=2 c=5\nRETURN t=0 w=3\n.end",
     "integer:1"},
    {"null below int", ".func m\nLOADNULLS t=1 w=1\nLOADINT t=2 w=1\nCMP t=3 b=1 w=2 c=3\nRETURN t=0 w=3\n.end",
     "bool:true"},
    {"compare int string", ".func m\nLOADINT t=1 w=1\nLOAD t=2 w=K:\"a\"\nCMP t=3 b=1 w=2 c=3\nRETURN t=0 w=3\n.end",
     "error:comparison between '1' (type='integer') and 'a' (type='string')"},
    {"string order", ".func m\nLOAD t=1 w=K:\"abc\"\nLOAD t=2 w=K:\"abd\"\nCMP t=3 b=1 w=2 c=3\nRETURN t=0 w=3\n.end",
     "bool:true"},
    {"string embedded zero orders by length",
     ".func m\nLOAD t=1 w=K:\"a\\0b\"\nLOAD t=2 w=K:\"a\"\nCMP t=3 b=1 w=2 c=0\nRETURN t=0 w=3\n.end", "bool:true"},
    {"string index negative", ".func m\nLOAD t=1 w=K:\"abc\"\nLOADINT t=2 w=-1\nGET t=3 b=1 w=2 c=0\nRETURN t=0 w=3\n.end",
     "integer:99"},
    {"string index past end", ".func m\nLOAD t=1 w=K:\"abc\"\nLOADINT t=2 w=3\nGET t=3 b=1 w=2 c=0\nRETURN t=0 w=3\n.end",
     "error:the index '3' (type='integer') does not exist"},
    {"string byte signed", ".func m\nLOAD t=1 w=K:\"\\xff\"\nLOADINT t=2 w=0\nGET t=3 b=1 w=2 c=0\nRETURN t=0 w=3\n.end",
     "integer:-1"},
    {"array no negative index",
     ".func m\nNEWOBJ t=1 c=1\nAPPENDARRAY t=1 b=2 w=1\nLOADINT t=2 w=-1\nGET t=3 b=1 w=2 c=0\nRETURN t=0 w=3\n.end",
     "error:the index '-1' (type='integer') does not exist"},
    {"array nan key",
     ".func m\nNEWOBJ t=1 c=1\nAPPENDARRAY t=1 b=2 w=1\nLOADFLOAT t=2 w=F:nan\nGET t=3 b=1 w=2 c=0\nRETURN t=0 w=3\n.end",
     "error:the index 'nan' (type='float') does not exist"},
    {"array float key",
     ".func m\nNEWOBJ t=1 c=1\nAPPENDARRAY t=1 b=2 w=7\nLOADFLOAT t=2 w=F:0.9\nGET t=3 b=1 w=2 c=0\nRETURN t=0 w=3\n.end",
     "integer:7"},
    {"get quiet keeps", ".func m\nNEWOBJ t=1 c=0\nLOADINT t=3 w=4\nGETK t=3 b=1 w=K:\"x\" c=6\nRETURN t=0 w=3\n.end",
     "integer:4"},
    {"get quiet nulls", ".func m\nNEWOBJ t=1 c=0\nLOADINT t=3 w=4\nGETK t=3 b=1 w=K:\"x\" c=2\nRETURN t=0 w=3\n.end",
     "null:null"},
    {"table slot",
     ".func m\nNEWOBJ t=1 c=0\nLOADINT t=2 w=9\nNEWSLOTK t=255 b=1 w=K:\"x\" c=2\nGETK t=3 b=1 w=K:\"x\" c=0\nRETURN t=0 w=3\n.end",
     "integer:9"},
    {"set missing key", ".func m\nNEWOBJ t=1 c=0\nLOADINT t=2 w=9\nSETK t=255 b=1 w=K:\"x\" c=2\nRETURN t=0 w=2\n.end",
     "error:the index 'x' (type='string') does not exist"},
    {"set frozen", ".func m\nNEWOBJ t=1 c=0\nFREEZE t=1 w=1\nLOADINT t=2 w=9\nNEWSLOTK t=255 b=1 w=K:\"x\" c=2\nRETURN t=0 w=2\n.end",
     "error:trying to modify immutable 'table'"},
    {"delete missing", ".func m\nNEWOBJ t=1 c=0\nLOAD t=2 w=K:\"x\"\nDELETE t=3 w=1 b=2\nRETURN t=0 w=3\n.end",
     "error:the index 'x' (type='string') does not exist"},
    {"delete integer", ".func m\nLOADINT t=1 w=1\nDELETE t=3 w=1 b=1\nRETURN t=0 w=3\n.end",
     "error:attempt to delete a slot from a integer"},
    {"pinc table",
     ".func m\nNEWOBJ t=1 c=0\nLOAD t=2 w=K:\"n\"\nLOADINT t=3 w=5\nNEWSLOT t=255 b=1 w=2 c=3\nPINC t=4 w=1 b=2 c=1\nGET t=5 b=1 w=2 c=0\nMUL t=6 b=4 w=5\nRETURN t=0 w=6\n.end",
     "integer:30"},
    {"pinc missing", ".func m\nNEWOBJ t=1 c=0\nLOAD t=2 w=K:\"n\"\nPINC t=4 w=1 b=2 c=1\nRETURN t=0 w=4\n.end",
     "error:the index 'n' (type='string') does not exist"},
    {"inc array 2^32 names no element",
     ".func m\nNEWOBJ t=1 c=1\nAPPENDARRAY t=1 b=2 w=1\nLOAD t=2 w=K:4294967296\nINC t=4 w=1 b=2 c=1\nRETURN t=0 w=4\n.end",
     "error:the index '4294967296' (type='integer') does not exist"},
    {"comparith",
     ".func m\nNEWOBJ t=1 c=1\nAPPENDARRAY t=1 b=2 w=6\nLOADINT t=2 w=0\nLOADINT t=3 w=7\nCOMPARITH t=4 w=hi:1,lo:3 b=2 c=42\nRETURN t=0 w=4\n.end",
     "integer:42"},
    {"incl null", ".func m\nLOADNULLS t=1 w=1\nINCL w=1 c=255\nRETURN t=0 w=1\n.end", "integer:-1"},
    {"pincl keeps old", ".func m\nLOADINT t=1 w=3\nPINCL t=2 w=1 c=2\nMUL t=3 b=1 w=2\nRETURN t=0 w=3\n.end", "integer:15"},
    {"neg min", ".func m\nLOAD t=1 w=K:-9223372036854775808\nNEG t=2 w=1\nRETURN t=0 w=2\n.end",
     "integer:-9223372036854775808"},
    {"neg string", ".func m\nLOAD t=1 w=K:\"a\"\nNEG t=2 w=1\nRETURN t=0 w=2\n.end", "error:attempt to negate a string"},
    {"bwnot", ".func m\nLOADINT t=1 w=5\nBWNOT t=2 w=1\nRETURN t=0 w=2\n.end", "integer:-6"},
    {"bwnot float", ".func m\nLOADFLOAT t=1 w=F:1\nBWNOT t=2 w=1\nRETURN t=0 w=2\n.end",
     "error:attempt to perform a bitwise op on a float"},
    {"instanceof non class", ".func m\nLOADINT t=1 w=1\nINSTANCEOF t=2 w=1 b=0\nRETURN t=0 w=2\n.end",
     "error:cannot apply instanceof between a integer and a table"},
    {"inherit non class", ".func m\nLOADINT t=1 w=1\nNEWOBJ t=2 c=2 w=1\nRETURN t=0 w=2\n.end",
     "error:trying to inherit from a integer"},
    {"typeof", ".func m\nLOADFLOAT t=1 w=F:1\nTYPEOF t=2 w=1\nRETURN t=0 w=2\n.end", "string:float"},
    {"clone class", ".func m\nNEWOBJ t=1 c=2 w=-1\nCLONE t=2 w=1\nRETURN t=0 w=2\n.end", "error:cloning a class"},
    {"clone integer", ".func m\nLOADINT t=1 w=8\nCLONE t=2 w=1\nRETURN t=0 w=2\n.end", "integer:8"},
    {"and or",
     ".func m\nLOADINT t=1 w=0\nLOADINT t=2 w=7\nAND t=3 b=1 w=@x\nLOADINT t=3 w=99\nx:\nOR t=4 b=2 w=@y\nLOADINT t=4 w=98\ny:\nADD t=5 b=3 w=4\nRETURN t=0 w=5\n.end",
     "integer:7"},
    {"null coalesce", ".func m\nLOADINT t=1 w=4\nLOADINT t=2 w=1\nNULLCOALESCE t=2 b=1 w=@x\nLOADINT t=2 w=9\nx:\nRETURN t=0 w=2\n.end",
     "integer:4"},
    {"check type",
     ".func m\nLOADINT t=1 w=1\nCHECK_TYPE t=1 w=16\nRETURN t=0 w=1\n.end",
     "error:type 'integer' differs from the declared type 'string'"},
    {"check type null passes", ".func m\nLOADNULLS t=1 w=1\nCHECK_TYPE t=1 w=1\nRETURN t=0 w=1\n.end", "null:null"},
    {"jcmp codes",
     ".func m\nLOADINT t=1 w=3\nLOADINT t=2 w=5\nJCMP t=2 b=1 c=11 w=@lt\nLOADINT t=3 w=0\nRETURN t=0 w=3\nlt:\nJCMPI b=1 w=3 c=13 t=@ne\nLOADINT t=3 w=1\nRETURN t=0 w=3\nne:\nLOADINT t=3 w=2\nRETURN t=0 w=3\n.end",
     "integer:1"},
    {"jcmpf", ".func m\nLOADINT t=1 w=3\nJCMPF b=1 w=F:2.5 c=8 t=@gt\nLOADINT t=3 w=0\nRETURN t=0 w=3\ngt:\nLOADINT t=3 w=1\nRETURN t=0 w=3\n.end",
     "integer:1"},
    {"jcmp invalid code raises last error",
     ".func m\nLOADINT t=1 w=3\nJCMPI b=1 w=3 c=1 t=0\nRETURN t=0 w=1\n.end", "error:null:null"},
    {"dload dmove", ".func m\nDLOAD t=1 w=K:2 b=2 c=K:3\nDMOVE t=3 w=2 b=4 c=1\nMUL t=5 b=3 w=4\nRETURN t=0 w=5\n.end",
     "integer:6"},
    {"loadbool root", ".func m\nLOADBOOL t=1 w=7\nLOADROOT t=2\nEQ t=3 b=2 w=0\nAND t=4 b=1 w=@x\nMOVE t=4 w=3\nx:\nRETURN t=0 w=4\n.end",
     "bool:true"},
    {"throw string", ".func m\nLOAD t=1 w=K:\"boom\"\nTHROW t=1\n.end", "error:boom"},
    {"throw integer", ".func m\nLOADINT t=1 w=7\nTHROW t=1\n.end", "error:integer:7"},
    {"yield outside generator", ".func m\nLOADINT t=1 w=7\nYIELD t=0 w=1\nRETURN t=0 w=1\n.end",
     "error:trying to yield a 'generator',only genenerator can be yielded"},
    {"resume non generator", ".func m\nLOADINT t=1 w=7\nRESUME t=2 w=1\nRETURN t=0 w=1\n.end",
     "error:trying to resume a 'integer',only genenerator can be resumed"},
    {"foreach integer", ".func m\nLOADINT t=1 w=7\nPREFOREACH t=1 b=2 w=@e\nPOSTFOREACH t=1 w=@e\nFOREACH t=1 b=2 w=-1\ne:\nRETURN t=0 w=1\n.end",
     "error:cannot iterate integer"},
    {"op out of range is skipped", ".func m\nLOADINT t=1 w=7\nDATA_NOP\nRETURN t=0 w=1\n.end", "integer:7"},
};

// A case must give the same text in both loops, so an instruction changed in only one of them
// shows up here with the case's name and the build.
TEST_F(VmTest, AssembledProgramsInBothBuilds)
{
  for (const Case &c : CASES)
    for (bool hooks : {false, true})
      EXPECT_EQ(run(c.program, hooks), c.expected) << c.name << (hooks ? " (hook build)" : " (plain build)");
}

const std::string FIB = fib_program_assembly(20);

TEST_F(VmTest, RecursiveCalls)
{
  EXPECT_EQ(run(FIB, false), "integer:6765");
  EXPECT_EQ(run(FIB, true), "integer:6765");
}

// The loop shape the foreach tests share: PREFOREACH starts the walk or jumps to the end, and
// FOREACH moves on and jumps back to loop. With b=5 the key arrives in R5 and the value in R6;
// here R8 holds the square and R4 the sum.
const char *GENERATOR_SUM = R"(
.func main stack=12
  CLOSURE t=1 w=0
  LOADROOT t=2
  CALL t=3 w=1 b=2 c=1
  LOADINT t=4 w=0
  PREFOREACH t=3 b=5 w=@end
loop:
  POSTFOREACH t=3 w=@end
  ADD t=4 b=4 w=6
  MUL t=8 b=5 w=5
  ADD t=4 b=4 w=8
  FOREACH t=3 b=5 w=to:loop
end:
  RETURN t=0 w=4
.func gen generator stack=4
  LOADINT t=1 w=10
  YIELD t=0 w=1
  LOADINT t=1 w=20
  YIELD t=0 w=1
  LOADINT t=1 w=30
  YIELD t=0 w=1
  RETURN t=255 w=0
.end
.end
)";

// The generator yields values only; the keys are counted by the foreach. Squaring them makes a
// count that starts at 1 give 74 rather than 65.
TEST_F(VmTest, GeneratorForeachGivesKeysFromZero)
{
  // 10 + 20 + 30 plus the squares of the keys 0, 1, 2.
  EXPECT_EQ(run(GENERATOR_SUM, false), "integer:65");
  EXPECT_EQ(run(GENERATOR_SUM, true), "integer:65");
}

TEST_F(VmTest, ForeachOverContainers)
{
  // APPENDARRAY with b=2 takes w as the integer itself, so the array is 3, 4, 5. The values give
  // 12 and the keys 0, 1, 2 give 3.
  const char *sum = R"(
.func main stack=12
  NEWOBJ t=1 c=1
  APPENDARRAY t=1 b=2 w=3
  APPENDARRAY t=1 b=2 w=4
  APPENDARRAY t=1 b=2 w=5
  LOADINT t=4 w=0
  PREFOREACH t=1 b=5 w=@end
loop:
  POSTFOREACH t=1 w=@end
  ADD t=4 b=4 w=6
  ADD t=4 b=4 w=5
  FOREACH t=1 b=5 w=to:loop
end:
  RETURN t=0 w=4
.end
)";
  EXPECT_EQ(run(sum, false), "integer:15");
  // A string is walked byte by byte, with integers as values: 97 + 98 = 195.
  const char *str = R"(
.func main stack=12
  LOAD t=1 w=K:"ab"
  LOADINT t=4 w=0
  PREFOREACH t=1 b=5 w=@end
loop:
  POSTFOREACH t=1 w=@end
  ADD t=4 b=4 w=6
  FOREACH t=1 b=5 w=to:loop
end:
  RETURN t=0 w=4
.end
)";
  EXPECT_EQ(run(str, false), "integer:195");
  // With nothing to visit, the walk must reach the end label without entering the body, which
  // would put 99 in R4.
  const char *empty = R"(
.func main stack=12
  NEWOBJ t=1 c=0
  LOADINT t=4 w=0
  PREFOREACH t=1 b=5 w=@end
loop:
  POSTFOREACH t=1 w=@end
  LOADINT t=4 w=99
  FOREACH t=1 b=5 w=to:loop
end:
  RETURN t=0 w=4
.end
)";
  EXPECT_EQ(run(empty, true), "integer:0");
}

// A negative iterator is not an error: the step succeeds and takes the exit jump. The 2 passed in
// is that jump, and step must come back with it.
TEST_F(VmTest, NegativeIteratorEndsTheWalk)
{
  ValueRef arr(make_object(SDTYPE_ARRAY, SDArray::create(world.get(), 0)));
  arr.value.array->append(make_integer(1));
  for (const tagSDObject &c : {arr.value, make_string(world.get(), "abc")})
  {
    ValueRef key, value, iterator(make_integer(-2));
    int step = -1;
    ASSERT_TRUE(vm->forEachStep(c, key.value, value.value, iterator.value, 2, step));
    EXPECT_EQ(step, 2);
  }
}

TEST_F(VmTest, TryCatchAcrossFrames)
{
  // The trap belongs to main and names R1 for the error, while the throw happens in thrower's
  // frame. Unwinding must drop that frame, put boom in R1 and go on at handler. If the call
  // returned normally, the result would be integer:0 instead.
  const char *program = R"(
.func main stack=8
  PUSHTRAP t=1 w=@handler
  CLOSURE t=2 w=0
  LOADROOT t=3
  CALL t=4 w=2 b=3 c=1
  POPTRAP t=1
  LOADINT t=1 w=0
  RETURN t=0 w=1
handler:
  RETURN t=0 w=1
.func thrower stack=4
  LOAD t=1 w=K:"boom"
  THROW t=1
.end
.end
)";
  EXPECT_EQ(run(program, false), "string:boom");
  events.clear();
  EXPECT_EQ(run(program, true), "string:boom");
  // call main, call thrower, thrower's frame unwinds (one return), main returns.
  std::vector<std::string> kinds;
  // Drops the line events and cuts the line numbers out, so that c:0:main would become c:main and
  // the check is about the order of calls and returns only.
  for (const std::string &e : events)
    if (e[0] != 'l')
      kinds.push_back(e.substr(0, 1) + e.substr(e.rfind(':')));
  EXPECT_EQ(kinds, (std::vector<std::string>{"c:main", "c:thrower", "r:thrower", "r:main"}));
}

TEST_F(VmTest, LineEventsOnStatementStarts)
{
  // Only a .line marked stmt gives a line event, so 11 has none. The call event carries the
  // function's first line and the return event the line of the RETURN.
  const char *program = R"(
.func main stack=4
.line 10 stmt
  LOADINT t=1 w=1
  LOADINT t=2 w=2
.line 11
  ADD t=3 b=1 w=2
.line 12 stmt
  RETURN t=0 w=3
.end
)";
  EXPECT_EQ(run(program, true), "integer:3");
  EXPECT_EQ(events, (std::vector<std::string>{"c:10:main", "l:10:main", "l:12:main", "r:12:main"}));
}

TEST_F(VmTest, TailCallReturnsOncePerCall)
{
  // main calls count(5), which calls itself in tail position down to 0, so count runs six times.
  // JCMPI code 12 means jump when less or equal. LOADCALLEE lets the function call itself without
  // being stored under a name.
  const char *program = R"(
.func main stack=8
  CLOSURE t=1 w=0
  LOADROOT t=2
  LOADINT t=3 w=5
  CALL t=4 w=1 b=2 c=2
  RETURN t=0 w=4
.func count params=2 stack=8
  JCMPI b=1 w=0 c=12 t=@done
  LOADCALLEE t=2
  MOVE t=3 w=0
  ADDI t=4 b=1 w=-1
  TAILCALL t=5 w=2 b=3 c=2
done:
  LOADINT t=2 w=77
  RETURN t=0 w=2
.end
.end
)";
  EXPECT_EQ(run(program, false), "integer:77");
  events.clear();
  EXPECT_EQ(run(program, true), "integer:77");
  int calls = 0, returns = 0;
  for (const std::string &e : events)
  {
    calls += e[0] == 'c';
    returns += e[0] == 'r';
  }
  // Six runs of count plus main. A tail call does not come back to its caller's code, yet each
  // call must still report a return of its own, so both numbers are 7.
  EXPECT_EQ(calls, 7);
  EXPECT_EQ(returns, 7);
}

// CLOSE w=1 detaches x from main's register between the second and third inc. Both closures must
// go on sharing one cell after that, or get would miss the third increment and return 2.
TEST_F(VmTest, ClosuresShareOuters)
{
  // main makes a counter cell x = 0, two closures over it: inc adds 1, get reads it.
  const char *program = R"(
.func main stack=10
  LOADINT t=1 w=0
  CLOSURE t=2 w=0
  CLOSURE t=3 w=1
  LOADROOT t=4
  CALL t=255 w=2 b=4 c=1
  LOADROOT t=4
  CALL t=255 w=2 b=4 c=1
  CLOSE w=1
  LOADROOT t=4
  CALL t=255 w=2 b=4 c=1
  LOADROOT t=4
  CALL t=5 w=3 b=4 c=1
  RETURN t=0 w=5
.func inc stack=4
.outer 0 1 x
  GETOUTER t=1 w=0
  ADDI t=1 b=1 w=1
  SETOUTER t=255 w=0 b=1
  RETURN t=255 w=0
.end
.func get stack=4
.outer 0 1 x
  GETOUTER t=1 w=0
  RETURN t=0 w=1
.end
.end
)";
  EXPECT_EQ(run(program, false), "integer:3");
  EXPECT_EQ(run(program, true), "integer:3");
}

TEST_F(VmTest, ParameterCounts)
{
  // c counts the arguments with `this`, so c=2 passes the root table and 1. Each .default names a
  // register of the enclosing function: R1 and R2 hold 10 and 20, which stand in for the last two
  // parameters when they are not passed.
  const char *tmpl = R"(
.func main stack=10
  LOADINT t=1 w=10
  LOADINT t=2 w=20
  CLOSURE t=3 w=0
  LOADROOT t=4
  LOADINT t=5 w=1
  LOADINT t=6 w=2
  LOADINT t=7 w=3
  LOADINT t=8 w=4
  CALL t=9 w=3 b=4 c=%d
  RETURN t=0 w=9
.func f params=4 stack=8
.default 1
.default 2
  ADD t=4 b=1 w=2
  ADD t=4 b=4 w=3
  RETURN t=0 w=4
.end
.end
)";
  // Only the count in the CALL changes. tmpl must keep a single percent sign and fit buf once
  // filled in; snprintf would cut a longer program off.
  auto program = [&](int n)
  {
    char buf[1024];
    snprintf(buf, sizeof(buf), tmpl, n);
    return std::string(buf);
  };
  // Both defaults are used here, 1 + 10 + 20; with three arguments only the last one is, 1 + 2 +
  // 20.
  EXPECT_EQ(run(program(2), false), "integer:31");
  EXPECT_EQ(run(program(3), false), "integer:23");
  EXPECT_EQ(run(program(4), false), "integer:6");
  // Passing just `this` leaves three parameters open and the defaults cover two of them. The
  // message names the full count of 4 even though 2 would do.
  EXPECT_EQ(run(program(1), false), "error:wrong number of parameters passed to 'f' asm:0 (1 passed, 4 required)");
  EXPECT_EQ(run(program(5), false), "error:wrong number of parameters passed to 'f' asm:0 (5 passed, 4 required)");
}

TEST_F(VmTest, VarargsReceiveEmptyArray)
{
  // params=3 counts `this`, one ordinary parameter and the vararg array. The call passes just the
  // first two, so R2 must hold an array rather than null; TYPEOF shows its type.
  const char *program = R"(
.func main stack=10
  CLOSURE t=1 w=0
  LOADROOT t=2
  LOADINT t=3 w=1
  CALL t=4 w=1 b=2 c=2
  RETURN t=0 w=4
.func f params=3 vararg stack=8
  TYPEOF t=3 w=2
  RETURN t=0 w=3
.end
.end
)";
  EXPECT_EQ(run(program, false), "string:array");
}

TEST_F(VmTest, ClassesAndLiteralCaches)
{
  // NEWOBJ c=2 makes a class, w=-1 gives it no base, and calling it makes an instance whose x
  // starts at 5. The loop reads and writes x at the same two instructions three times, so later
  // passes can meet caches filled by the first. JCMPI code 8 jumps while R7 is greater than 0.
  const char *program = R"(
.func main stack=12
  NEWOBJ t=1 c=2 w=-1
  LOAD t=2 w=K:"x"
  LOADINT t=3 w=5
  NEWSLOTA t=0 w=1 b=2 c=3
  LOADROOT t=4
  CALL t=5 w=1 b=4 c=1
  LOADINT t=6 w=0
  LOADINT t=7 w=3
loop:
  GET_LITERAL t=8 b=5 w=K:"x"
  ADDI t=8 b=8 w=1
  SET_LITERAL t=255 b=5 w=K:"x" c=8
  ADD t=6 b=6 w=8
  ADDI t=7 b=7 w=-1
  JCMPI b=7 w=0 c=8 t=@loop
  RETURN t=0 w=6
.end
)";
  // x goes 6, 7, 8
  EXPECT_EQ(run(program, false), "integer:21");
  EXPECT_EQ(run(program, true), "integer:21");
}

TEST_F(VmTest, DefaultConstructorRefusesArguments)
{
  // The class has no constructor, and c=2 passes one argument besides `this`. The argument must
  // not be dropped silently.
  const char *program = R"(
.func main stack=12
  NEWOBJ t=1 c=2 w=-1
  LOADROOT t=4
  LOADINT t=5 w=1
  CALL t=6 w=1 b=4 c=2
  RETURN t=0 w=6
.end
)";
  EXPECT_EQ(run(program, false), "error:cannot call default constructor with arguments");
}

TEST_F(VmTest, TableLiteralCacheFollowsLayout)
{
  // Each pass adds a new integer key, 3, 2 and then 1, between uses of the cached place of a. The
  // table's layout can change under the cache, so a stale entry must be noticed and looked up
  // again. The sum is 1 + 2 + 3.
  const char *program = R"(
.func main stack=12
  NEWOBJ t=1 c=0
  LOADINT t=2 w=1
  NEWSLOTK t=255 b=1 w=K:"a" c=2
  LOADINT t=7 w=0
  LOADINT t=9 w=3
loop:
  GET_LITERAL t=8 b=1 w=K:"a"
  ADD t=7 b=7 w=8
  ADDI t=8 b=8 w=1
  SET_LITERAL t=255 b=1 w=K:"a" c=8
  NEWSLOT t=255 b=1 w=9 c=9
  ADDI t=9 b=9 w=-1
  JCMPI b=9 w=0 c=8 t=@loop
  RETURN t=0 w=7
.end
)";
  EXPECT_EQ(run(program, false), "integer:6");
}

TEST_F(VmTest, StaticMemoRunsOnce)
{
  // f makes a table and saves it in memo 0. The second call must skip NEWOBJ and return the saved
  // one; if the body ran again, EQ would compare two different tables.
  const char *program = R"(
.func main stack=8
  CLOSURE t=1 w=0
  LOADROOT t=2
  CALL t=3 w=1 b=2 c=1
  LOADROOT t=2
  CALL t=4 w=1 b=2 c=1
  EQ t=5 b=3 w=4
  RETURN t=0 w=5
.func f stack=8
.memos 1
p:
  DATA_NOP t=2 w=0 bc=to:s
  NEWOBJ t=1 c=0
s:
  SAVE_STATIC_MEMO t=1 w=0 bc=back:p
  RETURN t=0 w=2
.end
.end
)";
  EXPECT_EQ(run(program, false), "bool:true");
}

// Sets the count by hand instead of nesting real calls. At the limit execute must refuse, and one
// below it the same program must still run.
TEST_F(VmTest, NativeNestingLimit)
{
  vm->nativeNesting = NATIVE_NESTING_LIMIT;
  EXPECT_EQ(run(".func m\nRETURN t=255 w=0\n.end", false), "error:Native stack overflow");
  vm->nativeNesting = NATIVE_NESTING_LIMIT - 1;
  EXPECT_EQ(run(".func m\nRETURN t=255 w=0\n.end", false), "null:null");
  vm->nativeNesting = 0;
}

// Adds its two arguments. The slot at stackBase is `this`, so they are at 1 and 2 above it.
// Returning 1 says that a result was pushed; -1 passes the failure on.
int64_t native_add(SDVM *vm)
{
  ValueRef r;
  if (!vm->arithOp('+', r.value, *vm->stackAt(vm->stackBase + 1), *vm->stackAt(vm->stackBase + 2)))
    return -1;
  vm->push(r.value);
  return 1;
}

TEST_F(VmTest, NativeCallsAndChecks)
{
  SDNativeClosure *n = SDNativeClosure::create(world.get(), native_add, 0);
  n->paramCheck = 3;
  n->name.assign(make_string(world.get(), "add"));
  vm->rootTable.value.table->newSlot(make_string(world.get(), "add"), make_object(SDTYPE_NATIVECLOSURE, n));
  // PREPCALLK puts the function in R2 and `this` in R3, so the arguments go in R4 and R5 and c=3
  // counts all three.
  const char *program = R"(
.func main stack=8
  LOADROOT t=1
  PREPCALLK t=2 b=1 w=K:"add" c=3
  LOADINT t=4 w=2
  LOADINT t=5 w=40
  CALL t=6 w=2 b=3 c=%d
  RETURN t=0 w=6
.end
)";
  char buf[512];
  snprintf(buf, sizeof(buf), program, 3);
  EXPECT_EQ(run(buf, false), "integer:42");
  snprintf(buf, sizeof(buf), program, 2);
  EXPECT_EQ(run(buf, false), "error:wrong number of parameters passed to native closure 'add' (2 passed, 3 required)");
  // Negative means a minimum: -2 accepts two or more, so three arguments pass the count and reach
  // the type checks. The positive 3 above asked for exactly three.
  n->paramCheck = -2;
  // Entry 0 is for `this`, where -1 accepts everything; entry 1 is for the first argument, which
  // the error text calls parameter 1. The second argument has no entry and is not checked.
  n->typeChecks.push_back(-1);
  n->typeChecks.push_back(0x10);
  snprintf(buf, sizeof(buf), program, 3);
  EXPECT_EQ(run(buf, false), "error:parameter 1 has an invalid type 'integer' ; expected: 'string'");
  n->typeChecks[1] = 0x6;
  EXPECT_EQ(run(buf, false), "integer:42");
}

TEST_F(VmTest, ErrorHandlerSeesUncaughtErrorsOnly)
{
  // Static because the handler is a lambda without captures, as a plain function pointer needs. It
  // outlives the test, so it is set to 0 on each run.
  static int handled;
  handled = 0;
  SDNativeClosure *h = SDNativeClosure::create(
      world.get(), [](SDVM *) -> int64_t { return ++handled, 0; }, 0);
  vm->errorHandler.assign(make_object(SDTYPE_NATIVECLOSURE, h));
  ValueRef closure;
  std::string error;
  ASSERT_TRUE(assemble_closure(world.get(), ".func m\nLOADINT t=1 w=1\nTHROW t=1\n.end", closure, error));
  int64_t base = vm->stackTop;
  vm->push(vm->rootTable.value);
  ValueRef result;
  EXPECT_FALSE(vm->execute(closure.value, 1, base, result.value, true));
  EXPECT_EQ(handled, 1);
  ASSERT_TRUE(assemble_closure(world.get(),
                               ".func m\nPUSHTRAP t=1 w=@h\nLOADINT t=1 w=1\nTHROW t=1\nh:\nRETURN t=0 w=1\n.end", closure,
                               error));
  // The trap catches the throw, so execute succeeds and the count stays at 1.
  EXPECT_TRUE(vm->execute(closure.value, 1, base, result.value, true));
  EXPECT_EQ(handled, 1);
  // With this flag the handler also hears of errors that a trap will catch, so the same closure
  // now raises the count to 2 and still succeeds.
  world->notifyAllErrors = true;
  EXPECT_TRUE(vm->execute(closure.value, 1, base, result.value, true));
  EXPECT_EQ(handled, 2);
  vm->pop(vm->stackTop - base);
}

TEST_F(VmTest, ToStringUsesPointUnderCommaLocale)
{
  // The text setlocale points to can be overwritten by the next call, so it is copied before the
  // locale changes.
  const char *saved = setlocale(LC_NUMERIC, nullptr);
  std::string restore = saved ? saved : "C";
  if (!setlocale(LC_NUMERIC, "de_DE.UTF-8"))
    GTEST_SKIP() << "no decimal-comma locale on this machine";
  ValueRef s;
  // EXPECT, not ASSERT: the test must reach the line that restores the locale, which is shared by
  // the whole process.
  EXPECT_TRUE(vm->toString(make_float(1.5f), s.value));
  EXPECT_STREQ(s.value.string->chars, "1.5");
  setlocale(LC_NUMERIC, restore.c_str());
}
} // namespace

namespace
{
// Runs a closure that is already assembled, so that caches in its instructions last from one run
// to the next. run() assembles anew each time and would start with empty caches.
class CacheTest : public VmTest
{
protected:
  // Expects the error to be a string, as it is for the missing index tested below; an error of
  // another type would need the check that run() makes.
  std::string runClosure(const tagSDObject &closure)
  {
    vm->lastError.reset();
    int64_t base = vm->stackTop;
    vm->push(vm->rootTable.value);
    ValueRef result;
    bool ok = vm->execute(closure, 1, base, result.value, false);
    vm->pop(vm->stackTop - base);
    if (!ok)
      return "error:" + std::string(vm->lastError.value.string->chars);
    return render(result.value);
  }
};

TEST_F(CacheTest, InstanceCacheHitRechecksTheClass)
{
  VmSharedState *ss = world.get();
  SDClass *cls = SDClass::create(ss, vm, nullptr);
  ValueRef clsHold(make_object(SDTYPE_CLASS, cls));
  ASSERT_TRUE(cls->newSlot(ss, make_string(ss, "x"), make_integer(5), false));
  SDInstance *inst = SDInstance::create(cls, vm);
  ValueRef instHold(make_object(SDTYPE_INSTANCE, inst));
  // The program finds the instance through the root table as o, then reads x with GET_LITERAL, the
  // instruction whose cache is tested.
  vm->rootTable.value.table->newSlot(make_string(ss, "o"), instHold.value);
  ValueRef closure;
  std::string error;
  ASSERT_TRUE(assemble_closure(
      ss, ".func m\nLOADROOT t=1\nGETK t=2 b=1 w=K:\"o\" c=0\nGET_LITERAL t=3 b=2 w=K:\"x\"\nRETURN t=0 w=3\n.end", closure,
      error));
  EXPECT_EQ(runClosure(closure.value), "integer:5");
  EXPECT_EQ(runClosure(closure.value), "integer:5"); // from the cache word
  // Empties the class while the instance and the closure live on. The cache was filled by the
  // earlier runs, so a hit has to check the class again and fail rather than return the old 5.
  cls->finalize();
  EXPECT_EQ(runClosure(closure.value), "error:the index 'x' (type='string') does not exist");
}

TEST_F(VmTest, DelegatesAndMetamethods)
{
  // t's delegate d holds x; t.x reads d.x and t.x = 5 writes d.x; a missing key fails.
  const char *program = R"(
.func m stack=10
  NEWOBJ t=1 c=0
  NEWOBJ t=2 c=0
  LOADINT t=3 w=1
  NEWSLOTK t=255 b=2 w=K:"x" c=3
  LOADROOT t=4
  MOVE t=5 w=1
  MOVE t=6 w=2
  CALL t=255 w=9 b=5 c=2
  LOADINT t=3 w=5
  SETK t=255 b=1 w=K:"x" c=3
  GETK t=7 b=2 w=K:"x" c=0
  RETURN t=0 w=7
.end
)";
  SDNativeClosure *setDelegate = SDNativeClosure::create(
      world.get(),
      [](SDVM *v) -> int64_t
      {
        // The CALL passes two values from R5 on, so slot 0 is the table itself and slot 1 its
        // delegate.
        tagSDObject *t = v->stackAt(v->stackBase + 0);
        tagSDObject *d = v->stackAt(v->stackBase + 1);
        t->table->setDelegate(d->table);
        return 0;
      },
      0);
  // R9 is loaded by the host: patch the program to fetch it from the root table.
  vm->rootTable.value.table->newSlot(make_string(world.get(), "sd"), make_object(SDTYPE_NATIVECLOSURE, setDelegate));
  std::string p = program;
  // A replace of length 0 inserts. R4 already holds the root table at that point, and the new line
  // must come before the CALL that uses R9.
  p.replace(p.find("  CALL t=255 w=9"), 0, "  GETK t=9 b=4 w=K:\"sd\" c=0\n");
  // The last GETK reads the delegate in R2, so 5 proves that the write went through; the
  // delegate's own x started at 1.
  EXPECT_EQ(run(p, false), "integer:5");
  std::string missing = p;
  // 22 is the length of the replaced text. Key y is in neither the table nor the delegate, and
  // SETK does not create slots, so the write fails.
  missing.replace(missing.find("SETK t=255 b=1 w=K:\"x\""), 22, "SETK t=255 b=1 w=K:\"y\"");
  EXPECT_EQ(run(missing, false), "error:the index 'y' (type='string') does not exist");
}

TEST_F(VmTest, SuspendOnlyFromANativeCalledByScript)
{
  static int64_t code;
  SDNativeClosure *n = SDNativeClosure::create(
      world.get(),
      [](SDVM *v) -> int64_t
      {
        // suspend() returns NATIVE_SUSPEND when suspending is possible and an error code
        // otherwise. The value pushed with it becomes the result of the interrupted execute.
        code = v->suspend();
        if (code == NATIVE_SUSPEND)
          v->push(make_integer(11));
        return code;
      },
      0);
  vm->rootTable.value.table->newSlot(make_string(world.get(), "sus"), make_object(SDTYPE_NATIVECLOSURE, n));
  const char *program = ".func m stack=6\nLOADROOT t=1\nPREPCALLK t=2 b=1 w=K:\"sus\" c=3\nCALL t=4 w=2 b=3 c=1\n"
                        "ADDI t=4 b=4 w=1\nRETURN t=0 w=4\n.end";
  // 11 rather than 12, because the run stopped at the CALL, before ADDI.
  EXPECT_EQ(run(program, false), "integer:11");
  EXPECT_TRUE(vm->suspended);
  // R4 is the CALL's target, the register that waits for a value at wake-up.
  EXPECT_EQ(vm->suspendedTarget, 4);
  // Wake it up: the suspended target receives the value, then the run continues.
  vm->stack[uint32_t(vm->stackBase + vm->suspendedTarget)] = make_integer(41);
  ValueRef result;
  // Resuming goes on in the suspended frame, so null and zeros stand in for the closure and its
  // arguments. ADDI then turns 41 into 42.
  EXPECT_TRUE(vm->execute(make_null(), 0, 0, result.value, false, EXEC_RESUME_VM));
  EXPECT_EQ(render(result.value), "integer:42");
  EXPECT_FALSE(vm->suspended);
  vm->pop(vm->stackTop);
  // From a native called by a native the nesting count is not 2.
  vm->nativeNesting = 1;
  EXPECT_EQ(run(program, false), "error:cannot suspend through native calls/metamethods");
  vm->nativeNesting = 0;
}
} // namespace

// Every condition code of the integer compare-and-jump, each way it can jump, against
// less, equal and greater, in the loop's plain form and through the full switch (the hook
// build); the expected outcome is worked out here from the codes' meaning. Codes of 16
// and more ask for an outcome of 2 or more, so they never jump.
TEST_F(VmTest, IntegerCompareJumpsAgreeWithTheirCodes)
{
  for (int code = 0; code < 32; code++)
    for (int x : {2, 3, 4})
    {
      // The low three bits name the comparison, the bits above them the outcome to jump on. Code
      // 11 splits into 3 and 1: jump when x < 3. Code 3 is the same comparison, but jumps when it
      // is false.
      const int condition = code & 7, jumpWhen = code >> 3;
      std::string expected;
      bool outcome = false;
      switch (condition)
      {
      case 0: outcome = x > 3; break;
      case 2: outcome = x >= 3; break;
      case 3: outcome = x < 3; break;
      case 4: outcome = x <= 3; break;
      case 5: outcome = x != 3; break;
      // 1, 6 and 7 name no comparison. The run fails without setting an error, so the text shows a
      // null value. This holds whatever the upper bits are: code 17 fails too.
      default: expected = "error:null:null";
      }
      if (expected.empty())
        expected = int(outcome) == jumpWhen ? "integer:1" : "integer:0";
      const std::string tail = " t=@yes\nLOADINT t=3 w=0\nRETURN t=0 w=3\nyes:\nLOADINT t=3 w=1\nRETURN t=0 w=3\n.end";
      const std::string immediate =
          ".func m\nLOADINT t=1 w=" + std::to_string(x) + "\nJCMPI b=1 w=3 c=" + std::to_string(code) + tail;
      // JCMP has its right operand in t and the jump in w, while JCMPI has the immediate in w and
      // the jump in t.
      std::string registers =
          ".func m\nLOADINT t=1 w=" + std::to_string(x) + "\nLOADINT t=2 w=3\nJCMP t=2 b=1 c=" + std::to_string(code) + tail;
      // The shared tail has the jump in t, so it is moved to w; 7 is the length of the piece
      // replaced. Left alone, t would be given twice.
      registers.replace(registers.find(" t=@yes"), 7, " w=@yes");
      for (bool hooks : {false, true})
      {
        const std::string where = "code " + std::to_string(code) + ", " + std::to_string(x) + " against 3" +
                                  (hooks ? " (hook build)" : " (plain build)");
        EXPECT_EQ(run(immediate, hooks), expected) << "JCMPI " << where;
        EXPECT_EQ(run(registers, hooks), expected) << "JCMP " << where;
      }
    }
}

// The loop runs the plain forms of common instructions without the general machinery;
// operands those forms leave out must reach the general paths with the same results.
TEST_F(VmTest, UncommonOperandsOfCommonInstructions)
{
  // Null counts as less than -5, so code 11 jumps; 2.5 < 3 and 3 > 2.5 are decided across types. A
  // table read out of a frozen one refuses changes, although it was not frozen itself. Where f
  // returns R1 while g still refers to it, the return must leave the value in place for g: moving
  // it out would spoil the second 7 of 7 + 7 = 14.
  const Case cases[] = {
      {"null orders before any integer",
       ".func m\nLOADNULLS t=1 w=1\nJCMPI b=1 w=-5 c=11 t=@yes\nLOADINT t=2 w=0\nRETURN t=0 w=2\nyes:\n"
       "LOADINT t=2 w=1\nRETURN t=0 w=2\n.end",
       "integer:1"},
      {"float against an integer immediate",
       ".func m\nLOADFLOAT t=1 w=F:2.5\nJCMPI b=1 w=3 c=11 t=@yes\nLOADINT t=2 w=0\nRETURN t=0 w=2\nyes:\n"
       "LOADINT t=2 w=1\nRETURN t=0 w=2\n.end",
       "integer:1"},
      {"integer against a float register",
       ".func m\nLOADINT t=1 w=3\nLOADFLOAT t=2 w=F:2.5\nJCMP t=2 b=1 c=8 w=@yes\nLOADINT t=3 w=0\nRETURN t=0 w=3\nyes:\n"
       "LOADINT t=3 w=1\nRETURN t=0 w=3\n.end",
       "integer:1"},
      {"string against an integer immediate",
       ".func m\nLOAD t=1 w=K:\"a\"\nJCMPI b=1 w=3 c=11 t=0\nRETURN t=0 w=1\n.end",
       "error:comparison between 'a' (type='string') and '3' (type='integer')"},
      {"read from a frozen table is frozen",
       ".func m\nNEWOBJ t=1 c=0\nNEWOBJ t=2 c=0\nNEWSLOTK t=255 b=1 w=K:\"in\" c=2\nFREEZE t=1 w=1\n"
       "GETK t=3 b=1 w=K:\"in\" c=0\nLOADINT t=4 w=1\nNEWSLOTK t=255 b=3 w=K:\"y\" c=4\nRETURN t=0 w=4\n.end",
       "error:trying to modify immutable 'table'"},
      {"missing key of a table", ".func m\nNEWOBJ t=1 c=0\nGETK t=2 b=1 w=K:\"nope\" c=0\nRETURN t=0 w=2\n.end",
       "error:the index 'nope' (type='string') does not exist"},
      {"added strings", ".func m\nLOAD t=1 w=K:\"a\"\nLOADINT t=2 w=1\nADD t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
       "string:a1"},
      // f returns its local x while g still has x open as an outer: g must see 7.
      {"returned register captured by an open outer", R"(
.func main stack=8
  CLOSURE t=1 w=0
  LOADROOT t=2
  CALL t=3 w=1 b=2 c=1
  LOADROOT t=4
  GETK t=5 b=4 w=K:"g" c=0
  CALL t=6 w=5 b=4 c=1
  ADD t=7 b=3 w=6
  RETURN t=0 w=7
.func f stack=6
  LOADINT t=1 w=7
  CLOSURE t=2 w=0
  LOADROOT t=3
  NEWSLOTK t=255 b=3 w=K:"g" c=2
  RETURN t=0 w=1
.func g stack=4
.outer 0 1 x
  GETOUTER t=1 w=0
  RETURN t=0 w=1
.end
.end
.end
)",
       "integer:14"},
      {"too few arguments", ".func m stack=6\nCLOSURE t=1 w=0\nLOADROOT t=2\nCALL t=3 w=1 b=2 c=1\nRETURN t=0 w=3\n"
                            ".func f params=2 stack=4\nRETURN t=0 w=1\n.end\n.end",
       "error:wrong number of parameters passed to 'f' asm:0 (1 passed, 2 required)"},
  };
  // The hook build goes through the full switch, so an operand mishandled by a plain form makes
  // only the plain build fail.
  for (const Case &c : cases)
    for (bool hooks : {false, true})
      EXPECT_EQ(run(c.program, hooks), c.expected) << c.name << (hooks ? " (hook build)" : " (plain build)");
}

// Arithmetic right after a LOADINT of an operand runs as one step in the plain build;
// the hook build runs the two apart. Both must agree on the result and on what the
// loaded register holds after, whatever the left operand, the constant and which
// registers the two name.
TEST_F(VmTest, ArithmeticOnAConstantJustLoaded)
{
  const char *lefts[] = {"LOADINT t=1 w=100",     "LOADINT t=1 w=-7",   "LOAD t=1 w=K:-9223372036854775808",
                         "LOADFLOAT t=1 w=F:2.5", "LOAD t=1 w=K:\"s\"", "LOADNULLS t=1 w=1"};
  const char *ops[] = {"ADD", "SUB", "MUL", "MOD", "BITW c=0", "BITW c=2", "BITW c=4"};
  // The arithmetic's registers: the constant on the right, as its own target, on both
  // sides, on the left, and a load into a register the arithmetic does not read.
  const char *layouts[] = {"t=3 b=1 w=2", "t=2 b=1 w=2", "t=3 b=2 w=2", "t=3 b=2 w=1", "t=3 b=1 w=4"};
  for (const char *left : lefts)
    for (int k : {7, 3, 0, -1, -3})
      for (const char *op : ops)
        for (const char *layout : layouts)
          for (int shown : {2, 3})
          {
            const std::string program = std::string(".func m\n") + left +
                                        "\nLOADINT t=4 w=9\nLOADINT t=2 w=" + std::to_string(k) + "\n" + op + " " + layout +
                                        "\nRETURN t=0 w=" + std::to_string(shown) + "\n.end";
            const std::string plain = run(program, false);
            EXPECT_EQ(plain, run(program, true)) << program;
            EXPECT_EQ(plain.rfind("asm:", 0), std::string::npos) << program;
          }
  const Case anchors[] = {
      {"remainder", ".func m\nLOADINT t=1 w=-7\nLOADINT t=2 w=3\nMOD t=3 b=1 w=2\nRETURN t=0 w=3\n.end", "integer:-1"},
      {"remainder by -1", ".func m\nLOAD t=1 w=K:-9223372036854775808\nLOADINT t=2 w=-1\nMOD t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
       "integer:0"},
      {"remainder by 0", ".func m\nLOADINT t=1 w=7\nLOADINT t=2 w=0\nMOD t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
       "error:integer modulo by zero"},
      {"product wraps", ".func m\nLOAD t=1 w=K:-9223372036854775808\nLOADINT t=2 w=-1\nMUL t=3 b=1 w=2\nRETURN t=0 w=3\n.end",
       "integer:-9223372036854775808"},
      {"and", ".func m\nLOADINT t=1 w=100\nLOADINT t=2 w=7\nBITW t=3 b=1 w=2 c=0\nRETURN t=0 w=3\n.end", "integer:4"},
      {"shift", ".func m\nLOADINT t=1 w=100\nLOADINT t=2 w=3\nBITW t=3 b=1 w=2 c=4\nRETURN t=0 w=3\n.end", "integer:800"},
      {"the constant stays", ".func m\nLOADINT t=1 w=100\nLOADINT t=2 w=7\nSUB t=3 b=1 w=2\nRETURN t=0 w=2\n.end", "integer:7"},
      {"into the constant's register", ".func m\nLOADINT t=1 w=100\nLOADINT t=2 w=7\nSUB t=2 b=1 w=2\nRETURN t=0 w=2\n.end",
       "integer:93"},
      {"constant on the left", ".func m\nLOADINT t=1 w=100\nLOADINT t=2 w=7\nSUB t=3 b=2 w=1\nRETURN t=0 w=3\n.end",
       "integer:-93"},
      {"float", ".func m\nLOADFLOAT t=1 w=F:2.5\nLOADINT t=2 w=3\nMUL t=3 b=1 w=2\nRETURN t=0 w=3\n.end", "float:7.5"},
      {"string", ".func m\nLOAD t=1 w=K:\"s\"\nLOADINT t=2 w=7\nADD t=3 b=1 w=2\nRETURN t=0 w=3\n.end", "string:s7"},
  };
  for (const Case &c : anchors)
    for (bool hooks : {false, true})
      EXPECT_EQ(run(c.program, hooks), c.expected) << c.name << (hooks ? " (hook build)" : " (plain build)");
}

// A step of a local followed by a compare-and-jump of it (a loop's end) runs as one in
// the plain build: every step, bound and operand the loop can meet, counted.
TEST_F(VmTest, LoopStepAndTestTogether)
{
  struct Loop
  {
    const char *name;
    const char *start; // loads register 1 (and 6)
    int step;
    const char *test;     // the compare-and-jump back to `loop`; register 5 holds 10
    const char *expected; // register 1 + 1000 * the count of turns
  };
  const Loop loops[] = {
      {"up to a bound", "LOADINT t=1 w=0", 1, "JCMPI b=1 w=10 c=11 t=@loop", "integer:10010"},
      {"down to a bound", "LOADINT t=1 w=5", -1, "JCMPI b=1 w=0 c=8 t=@loop", "integer:5000"},
      {"by two until equal", "LOADINT t=1 w=1", 2, "JCMPI b=1 w=7 c=13 t=@loop", "integer:3007"},
      {"past the bound at once", "LOADINT t=1 w=50", 1, "JCMPI b=1 w=10 c=11 t=@loop", "integer:1051"},
      {"the count tested, not the step", "LOADINT t=1 w=0", 3, "JCMPI b=2 w=4 c=11 t=@loop", "integer:4012"},
      {"a float stepped", "LOADFLOAT t=1 w=F:0.5", 1, "JCMPI b=1 w=3 c=11 t=@loop", "float:3003.5"},
      {"null stepped", "LOADNULLS t=1 w=1", 1, "JCMPI b=1 w=3 c=11 t=@loop", "integer:3003"},
      {"the step wraps", "LOAD t=1 w=K:9223372036854775807", 1, "JCMPI b=1 w=0 c=3 t=@loop", "integer:-9223372036854774808"},
      {"up to a local", "LOADINT t=1 w=0", 1, "JCMP t=5 b=1 c=11 w=@loop", "integer:10010"},
      {"down to a local", "LOADINT t=1 w=14", -2, "JCMP t=5 b=1 c=8 w=@loop", "integer:2010"},
      {"the local is the step", "LOADINT t=1 w=0", 1, "JCMP t=1 b=1 c=11 w=@loop", "integer:1001"},
      {"a float local", "LOADINT t=1 w=0\nLOADFLOAT t=6 w=F:2.5", 1, "JCMP t=6 b=1 c=11 w=@loop", "integer:3003"},
      {"a string local", "LOADINT t=1 w=0\nLOAD t=6 w=K:\"a\"", 1, "JCMP t=6 b=1 c=11 w=@loop",
       "error:comparison between '1' (type='integer') and 'a' (type='string')"},
  };
  for (const Loop &l : loops)
  {
    const std::string program =
        std::string(".func m\n") + l.start +
        "\nLOADINT t=2 w=0\nLOADINT t=5 w=10\nloop:\nADDI t=2 b=2 w=1\nINCL w=1 c=" + std::to_string(l.step & 255) + "\n" +
        l.test + "\nLOADINT t=3 w=1000\nMUL t=3 b=2 w=3\nADD t=3 b=1 w=3\nRETURN t=0 w=3\n.end";
    for (bool hooks : {false, true})
      EXPECT_EQ(run(program, hooks), l.expected) << l.name << (hooks ? " (hook build)" : " (plain build)");
  }
}
