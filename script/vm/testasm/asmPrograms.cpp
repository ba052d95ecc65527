/*
 * Supplies assembler text for a recursive fib and for a program around it: the second function
 * writes n into main's LOADINT and nests the first one's text ahead of main's own .end.
 */
#include "script/vm/testasm/asmPrograms.h"

const char *fib_function_assembly()
{
  return R"(.func fib params=2 stack=8
  JCMPI b=1 w=2 c=11 t=@small
  LOADROOT t=4
  GETK t=3 b=4 w=K:"fib" c=0
  ADDI t=5 b=1 w=-1
  CALL t=2 w=3 b=4 c=2
  LOADROOT t=4
  GETK t=3 b=4 w=K:"fib" c=0
  ADDI t=5 b=1 w=-2
  CALL t=3 w=3 b=4 c=2
  ADD t=2 b=2 w=3
  RETURN t=0 w=2
small:
  RETURN t=0 w=1
.end
)";
}

std::string fib_program_assembly(int n)
{
  return R"(.func main stack=8
  LOADROOT t=1
  CLOSURE t=2 w=0
  NEWSLOTK t=255 b=1 w=K:"fib" c=2
  LOADROOT t=3
  LOADINT t=4 w=)" +
         std::to_string(n) + R"(
  CALL t=5 w=2 b=3 c=2
  RETURN t=0 w=5
)" + fib_function_assembly() +
         ".end\n";
}
