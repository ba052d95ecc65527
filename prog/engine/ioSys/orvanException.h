// The engine's exception base: a kind code, a literal message and the call stack
// of the throwing thread. Only the engine streams throw it. reportException prints one.
#pragma once

#include <stdint.h>

class OrvanException
{
public:
  static constexpr int STACK_DEPTH = 32;

  // `message` must be a literal: it is neither copied nor freed.
  OrvanException(int kind, const char *message);
  virtual ~OrvanException();

  int32_t code;
  const char *message;
  // Return addresses, innermost first; when fewer than STACK_DEPTH were captured,
  // the entry after the last one holds all bits set.
  const void *callStack[STACK_DEPTH];
};

// Kind codes of OrvanException::code.
enum : int32_t
{
  ORVAN_EXC_SAVE = 1,
  ORVAN_EXC_LOAD = 2,
};

// Prints "reportException: code=<code>" and then the message to the console; with
// terminate the process ends at once with exit code 2, without exit handlers.
void reportException(const OrvanException &e, bool terminate);
