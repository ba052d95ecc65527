// Demo step: an assembled program (recursive fib and a generator summed by foreach)
// runs in the interpreter, is saved as a closure stream, read back and run again; a
// corrupted copy of the stream is refused.
#include "script/vm/closureStream.h"
#include "script/vm/scriptWorld.h"
#include "script/vm/testasm/asmPrograms.h"
#include "script/vm/testasm/vmAssembler.h"

#include <stdio.h>
#include <string>
#include <vector>

namespace
{
// main: fib(20) (function 0) and a generator of squares (function 1) summed by foreach.
const std::string PROGRAM = R"(
.func main stack=12 source=demo.asm
  LOADROOT t=1
  CLOSURE t=2 w=0
  NEWSLOTK t=255 b=1 w=K:"fib" c=2
  LOADROOT t=3
  LOADINT t=4 w=20
  CALL t=5 w=2 b=3 c=2
  MOVE t=11 w=5
  CLOSURE t=1 w=1
  LOADROOT t=2
  CALL t=3 w=1 b=2 c=1
  LOADINT t=4 w=0
  PREFOREACH t=3 b=6 w=@end
loop:
  POSTFOREACH t=3 w=@end
  ADD t=4 b=4 w=7
  FOREACH t=3 b=6 w=to:loop
end:
  LOAD t=9 w=K:"fib(20) = "
  ADD t=9 b=9 w=11
  LOAD t=10 w=K:", squares 0..9 sum to "
  ADD t=9 b=9 w=10
  ADD t=9 b=9 w=4
  RETURN t=0 w=9
)" + std::string(fib_function_assembly()) + R"(.func squares generator stack=6
  LOADINT t=1 w=0
again:
  MUL t=2 b=1 w=1
  YIELD t=0 w=2
  ADDI t=1 b=1 w=1
  JCMPI b=1 w=10 c=11 t=@again
  RETURN t=255 w=0
.end
.end
)";

// With an item size of 1, fwrite returns a count of bytes, so a short write shows as a result
// smaller than n. The user pointer must be an open FILE.
int64_t file_write(void *user, const void *p, int64_t n)
{
  return int64_t(fwrite(p, 1, size_t(n), static_cast<FILE *>(user)));
}

// Works like file_write: fread counts bytes, and a result below n means the end of the file or an
// error.
int64_t file_read(void *user, void *p, int64_t n)
{
  return int64_t(fread(p, 1, size_t(n), static_cast<FILE *>(user)));
}

// Runs a closure with the root table as its only argument and returns the result as text. A failed
// run gives the machine's last error with "error: " in front, so the caller always has a string to
// print and compare.
std::string run(SDVM *vm, const tagSDObject &closure)
{
  int64_t base = vm->stackTop;
  vm->push(vm->rootTable.value);
  ValueRef result;
  bool ok = vm->execute(closure, 1, base, result.value, false);
  // Brings the stack back to its height at entry, whatever the run left on it, so the same machine
  // can run the next closure.
  vm->pop(vm->stackTop - base);
  const tagSDObject &shown = ok ? result.value : vm->lastError.value;
  ValueRef text;
  vm->toString(shown, text.value);
  return std::string(ok ? "" : "error: ") + text.value.string->chars;
}

bool read_file_closure(SDVM *vm, const std::string &path, ValueRef &out)
{
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  bool ok = read_closure_stream(vm, f, file_read, out);
  fclose(f);
  return ok;
}
} // namespace

bool run_interp_demo(const std::string &workDir)
{
  printf("  script interpreter:\n");
  ScriptWorld world;
  SDVM *vm = create_vm(world.get(), 1024);
  // Holds the machine as a script value until the function returns. It is declared after world and
  // before the closures, so the closures are released first, then this reference, then the world.
  ValueRef hold(make_object(SDTYPE_THREAD, vm));
  ValueRef closure;
  std::string error;
  if (!assemble_closure(world.get(), PROGRAM, closure, error))
  {
    printf("    assembly failed: %s\n", error.c_str());
    return false;
  }
  // The squares part should read 0 + 1 + 4 + ... + 81 = 285.
  std::string first = run(vm, closure.value);
  printf("    assembled program: %s\n", first.c_str());

  std::string path = workDir + "/demo.closure";
  FILE *f = fopen(path.c_str(), "wb");
  // A null f stops the chain before anything is written. The file is closed before it is read
  // back, so buffered bytes have reached it by then.
  bool saved = f && write_closure_stream(vm, closure.value, f, file_write);
  if (f)
    fclose(f);
  ValueRef loaded;
  bool read = saved && read_file_closure(vm, path, loaded);
  // The text "not read" cannot equal a program result, so a failed read also fails the final
  // comparison.
  std::string second = read ? run(vm, loaded.value) : "not read";
  printf("    saved to %s, read back: %s\n", path.c_str(), second.c_str());

  // Point the first nested function's call at a register beyond the stack.
  std::vector<uint8_t> bytes;
  if (FILE *in = fopen(path.c_str(), "rb"))
  {
    // An int, because fgetc returns EOF outside the byte range; in a char, byte 255 could be taken
    // for the end.
    int ch;
    while ((ch = fgetc(in)) != EOF)
      bytes.push_back(uint8_t(ch));
    fclose(in);
  }
  std::string badPath = workDir + "/demo-corrupt.closure";
  bool refused = false;
  if (bytes.size() > 64)
  {
    // The LOADROOT of the main function (op 31, target 1) gets target 200.
    for (size_t i = 0; i + 8 <= bytes.size(); i++)
      if (bytes[i + 4] == 31 && bytes[i + 5] == 1)
      {
        // Main declares stack=12, so register 200 lies far outside its frame. The search slides
        // byte by byte over windows of 8, with the op at offset 4 and the target at offset 5, and
        // changes only the first match. Main's other LOADROOTs have targets 3 and 2 and do not
        // match.
        bytes[i + 5] = 200;
        break;
      }
    if (FILE *out = fopen(badPath.c_str(), "wb"))
    {
      fwrite(bytes.data(), 1, bytes.size(), out);
      fclose(out);
    }
    ValueRef bad;
    refused = !read_file_closure(vm, badPath, bad);
    // The last error is printed only when it is a string; reading chars from another type of value
    // would be invalid.
    printf("    corrupted copy %s: %s\n", refused ? "refused" : "ACCEPTED",
           vm->lastError.value.type == SDTYPE_STRING ? vm->lastError.value.string->chars : "");
  }
  vm->finalize();
  return saved && read && first == second && refused;
}
