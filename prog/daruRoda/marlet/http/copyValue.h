// Script machines share no objects: a value travelling from one machine to another is
// rebuilt there (numbers, booleans and strings pushed anew, arrays and tables element by
// element, blobs byte for byte).
#pragma once

#include "script/vm/svmApi.h"

#include <stdint.h>

#include <string>

// Nesting deeper than this is refused (a payload holding itself would never end).
inline constexpr uint32_t COPY_VALUE_MAX_DEPTH = 200;

// Pushes the copy of the source's value at the index onto the destination's stack (null
// for what cannot be copied); false when anything was left out, with the last failure's
// message in the error text.
bool copy_value_to_vm(SDVM *source, int64_t index, SDVM *destination, std::string *error);
bool copy_value_to_vm_impl(SDVM *source, int64_t index, SDVM *destination, uint32_t depth, std::string *error);

// A native's body: calls the function named by argument 2 (a name or a path of names)
// inside the target's value with the caller's arguments from index 3 on, and pushes the
// copied result on the caller.
int64_t call_function_in_vm(SDVM *caller, SDVM *target, const tagSDObject *value);
