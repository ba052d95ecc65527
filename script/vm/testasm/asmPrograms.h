// Assembled programs shared by the interpreter's tests, its benchmark and the demo.
#pragma once

#include <string>

// The recursive fib as a nested prototype (".func fib ... .end", two parameters: this
// and n). It finds itself through the root table under "fib", so the enclosing code must
// store it there before the first call.
const char *fib_function_assembly();

// A whole program: main stores fib (its function 0) in the root table as "fib" and
// returns fib(n).
std::string fib_program_assembly(int n);
