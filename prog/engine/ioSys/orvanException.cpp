#include "prog/engine/ioSys/orvanException.h"

#include "prog/engine/osApiWrappers/callStack.h"

OrvanException::OrvanException(int kind, const char *msg) : code(kind), message(msg)
{
  capture_call_stack(callStack, STACK_DEPTH);
}

OrvanException::~OrvanException() = default;
