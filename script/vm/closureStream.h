// Compiled closures as byte streams: the writer and the reader, which accepts a
// prototype only after checking every count, operand and jump against it, so that
// bytes from a file can never make the interpreter reach outside the prototype.
#pragma once

#include "script/vm/sdVM.h"

// Host callbacks: the number of bytes moved; anything but the count asked is a failure.
using ClosureWriteFn = int64_t (*)(void *user, const void *buffer, int64_t size);
using ClosureReadFn = int64_t (*)(void *user, void *buffer, int64_t size);

inline constexpr uint16_t CLOSURE_STREAM_TAG = 0xFAFA;

// The stream tag, then the closure (refused when its prototype has outer variables).
bool write_closure_stream(SDVM *vm, const tagSDObject &closure, void *user, ClosureWriteFn write);
// Reads the stream tag and a closure; false with the VM's last error set.
bool read_closure_stream(SDVM *vm, void *user, ClosureReadFn read, ValueRef &outClosure);

// The parts: header fields, the prototype tree and the tail tag.
bool closure_save(const SDClosure *closure, SDVM *vm, void *user, ClosureWriteFn write);
bool closure_load(SDVM *vm, void *user, ClosureReadFn read, ValueRef &outClosure);
bool proto_save(const SDFunctionProto *proto, SDVM *vm, void *user, ClosureWriteFn write);
bool proto_load(SDVM *vm, void *user, ClosureReadFn read, ValueRef &outProto, const SDFunctionProto *parent, int depth);

// True when the prototype's code only names registers, literals, nested functions,
// outers, memos and instruction words it has (parent null for the top prototype).
bool validate_proto(const SDFunctionProto *proto, const SDFunctionProto *parent);
