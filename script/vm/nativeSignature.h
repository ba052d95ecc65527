// NativeFunctionSignature: a native function's declaration parsed from its type string,
// with the name, parameter names and default texts as the world's string values, as
// the VM's native binding keeps it.
#pragma once

#include <stdint.h>

#include "script/vm/sharedState.h"

struct NativeFunctionSignature
{
  ValueRef name;
  uint32_t returnMask = 0x1;
  int32_t objectMask = -1;
  ValueVector paramNames;
  PlainHeapVector<uint32_t> paramMasks;
  ValueVector defaults; // null, or the default's source text
  int64_t requiredCount = 0;
  int32_t varargsMask = 0; // 0 none, -1 untyped
  bool pure = false;
  bool nodiscard = false;

  explicit NativeFunctionSignature(VmSharedState *ss) : paramNames(ss->heap), paramMasks(ss->heap), defaults(ss->heap) {}
};

// Parses a type string into a fresh signature. False with a 1-based byte position and
// the message as a string value.
bool parse_function_type_string(VmSharedState *ss, const char *text, NativeFunctionSignature &sig, int &errorPos,
                                ValueRef &errorMessage);

// The declaration text of a signature as a string value; null for no signature (a
// native closure made without a type string).
void function_type_to_string(ValueRef &out, VmSharedState *ss, const NativeFunctionSignature *sig);
