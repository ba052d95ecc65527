/*
 * Builds the exception and prints it. The constructor captures the stack, so it shows where the
 * object was created, not where it is caught or reported.
 */
#include "prog/engine/ioSys/orvanException.h"

#include "prog/engine/osApiWrappers/callStack.h"
#include "prog/engine/osApiWrappers/consoleOutput.h"

#include <unistd.h>

namespace
{
constexpr int TERMINATE_EXIT_CODE = 2;
}

OrvanException::OrvanException(int kind, const char *msg) : code(kind), message(msg)
{
  capture_call_stack(callStack, STACK_DEPTH);
}

OrvanException::~OrvanException() = default;

void reportException(const OrvanException &e, bool terminate)
{
  console_printf("reportException: code=%d", int(e.code));
  // The message is text, never a format.
  console_write(e.message);
  // _exit runs no static destructors either.
  if (terminate)
    _exit(TERMINATE_EXIT_CODE);
}
