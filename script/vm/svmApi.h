// The flat embedding interface of the Marlet VM: everything the launcher, the binding
// layers and native modules do with a script world goes through these svm_ calls.
// Operations that can fail answer 0 or -1 (the VM's last error holds the message);
// -666 (suspend) and -777 (tail call) must be returned unchanged by the native that
// received them. Stack indices: negative from the top (-1 = top), positive from the
// current frame's base (1 = first value of the frame, `this` inside a native).
#pragma once

#include "script/vm/closureStream.h"
#include "script/vm/sdVM.h"

namespace SDCompilation
{
struct AstHolder;
struct ImportInfo;
class OutputStream;
} // namespace SDCompilation
class KeyValueFile;

#include <stdio.h>

// ---------------------------------------------------------------------------
// Machines, hooks and errors

SDVM *svm_create_vm(int64_t initialStackSize);
SDVM *svm_create_thread(SDVM *vm, int64_t initialStackSize);
void svm_destroy_vm(SDVM *vm);
int64_t svm_get_vm_state(SDVM *vm);
int64_t svm_suspend_vm(SDVM *vm);
int64_t svm_wake_up_vm(SDVM *vm, bool useTopAsResult, bool pushResult, bool raiseError, bool throwError);
bool svm_can_access_from_thread(SDVM *vm);

void svm_set_error_handler(SDVM *vm);
tagSDObject svm_get_error_handler(SDVM *vm);
void svm_set_debug_hook(SDVM *vm);
void svm_set_native_debug_hook(SDVM *vm, NativeDebugHook hook);
CallHook svm_set_call_hook(SDVM *vm, CallHook hook);
WatchdogHook svm_set_watchdog_hook(SDVM *vm, WatchdogHook hook);
bool svm_kick_watchdog(SDVM *vm);
int64_t svm_set_watchdog_timeout(SDVM *vm, int64_t milliseconds);
// The most script frames the machine may have open at once (1,000,000 unless set); a
// call beyond it fails with the script error "stack overflow". Answers the previous
// limit, or -1 (nothing changed) for a limit below 1. Threads made by the machine
// start with its limit.
int64_t svm_set_call_depth_limit(SDVM *vm, int64_t frames);
int64_t svm_get_call_depth_limit(SDVM *vm);
void *svm_set_aux_hook_a(SDVM *vm, void *pointer);
void *svm_set_aux_hook_b(SDVM *vm, void *pointer);
void svm_set_host_pointer(SDVM *vm, void *pointer);
void *svm_get_host_pointer(SDVM *vm);
void svm_set_vm_release_hook(SDVM *vm, ReleaseHook hook);
ReleaseHook svm_get_vm_release_hook(SDVM *vm);
void svm_set_shared_host_pointer(SDVM *vm, void *pointer);
void *svm_get_shared_host_pointer(SDVM *vm);
void svm_set_shared_release_hook(SDVM *vm, ReleaseHook hook);
ReleaseHook svm_get_shared_release_hook(SDVM *vm);
void svm_set_print_functions(SDVM *vm, PrintFunction print, PrintFunction errorPrint);
PrintFunction svm_get_print_function(SDVM *vm);
PrintFunction svm_get_error_function(SDVM *vm);
void svm_set_compile_error_handler(SDVM *vm, CompileErrorHandler handler);
CompileErrorHandler svm_get_compile_error_handler(SDVM *vm);
void svm_set_diagnostic_callback(SDVM *vm, DiagnosticCallback callback);
void svm_set_notify_all_errors(SDVM *vm, bool on);
void svm_enable_line_info(SDVM *vm, bool on);
void svm_set_option_bits(SDVM *vm, uint64_t mask, bool on);
bool svm_has_option_bits(SDVM *vm, uint64_t mask);
uint64_t svm_set_default_lang_bit10(SDVM *vm, bool on);

int64_t svm_raise_error(SDVM *vm, const char *text);
int64_t svm_raise_type_error(SDVM *vm, uint32_t type);
void svm_raise_param_type_error(SDVM *vm, int64_t parameter, int64_t expectedMask, uint32_t actualType);
int64_t svm_raise_top(SDVM *vm);
void svm_clear_error(SDVM *vm);
void svm_push_last_error(SDVM *vm);
const char *svm_get_type_name(uint32_t type);
bool svm_get_var_trace(SDVM *vm, const tagSDObject *object, const tagSDObject *key, char *buffer, int64_t bufferLength);

void *svm_get_scratch_buffer(SDVM *vm, int64_t size);
int64_t svm_collect_garbage(SDVM *vm);
int64_t svm_resurrect_unreachable(SDVM *vm);
VmHeap *svm_get_heap(SDVM *vm);
void *svm_alloc(VmHeap *heap, uint64_t size);
void *svm_realloc(VmHeap *heap, void *pointer, uint64_t oldSize, uint64_t newSize);
void svm_free(VmHeap *heap, void *pointer, uint64_t size);

// Call levels (0 = the innermost call).
struct StackInfo
{
  const char *functionName;
  const char *sourceName;
  int64_t line;
};
struct FunctionInfo
{
  SDFunctionProto *proto;
  const char *functionName;
  const char *sourceName;
  int64_t firstLine;
};
int64_t svm_get_stack_info(SDVM *vm, int64_t level, StackInfo *out);
int64_t svm_get_frame_function_info(SDVM *vm, int64_t level, FunctionInfo *out);

// ---------------------------------------------------------------------------
// Stack and values

int64_t svm_get_top(SDVM *vm);
void svm_set_top(SDVM *vm, int64_t count);
void svm_pop(SDVM *vm, int64_t n);
void svm_pop_top(SDVM *vm);
void svm_remove_at(SDVM *vm, int64_t index);
int64_t svm_reserve_stack(SDVM *vm, int64_t n);

void svm_push_null(SDVM *vm);
void svm_push_string(SDVM *vm, const char *text, int64_t length);
void svm_push_int(SDVM *vm, int64_t value);
void svm_push_bool(SDVM *vm, int64_t flag);
void svm_push_float(SDVM *vm, float value);
void svm_push_user_pointer(SDVM *vm, void *pointer);
void svm_push_thread(SDVM *vm, SDVM *thread);
void svm_push_copy(SDVM *vm, int64_t index);
void svm_push_handle(SDVM *vm, const tagSDObject *handle);
void svm_push_stack_copy_from(SDVM *destination, SDVM *source, int64_t index);
void *svm_create_user_data(SDVM *vm, int64_t size);

uint32_t svm_get_type(SDVM *vm, int64_t index);
void svm_get_handle(SDVM *vm, int64_t index, tagSDObject *out);
int64_t svm_get_int(SDVM *vm, int64_t index, int64_t *out);
int64_t svm_get_float(SDVM *vm, int64_t index, float *out);
int64_t svm_get_bool(SDVM *vm, int64_t index, int64_t *out);
void svm_get_truth(SDVM *vm, int64_t index, int64_t *out);
int64_t svm_get_string(SDVM *vm, int64_t index, const char **out);
int64_t svm_get_string_with_length(SDVM *vm, int64_t index, const char **out, int64_t *length);
int64_t svm_get_thread(SDVM *vm, int64_t index, SDVM **out);
int64_t svm_get_user_pointer(SDVM *vm, int64_t index, void **out);
int64_t svm_get_user_data(SDVM *vm, int64_t index, void **payload, uint64_t *typeTag);
int64_t svm_get_type_tag(SDVM *vm, int64_t index, uint64_t *out);
int64_t svm_get_instance_pointer(SDVM *vm, int64_t index, void **out, uint64_t typeTag);
int64_t svm_get_size(SDVM *vm, int64_t index);
uint64_t svm_get_hash(SDVM *vm, int64_t index);

int64_t svm_push_type_of(SDVM *vm, int64_t index);
int64_t svm_push_as_string(SDVM *vm, int64_t index);
int64_t svm_push_clone(SDVM *vm, int64_t index);
int64_t svm_compare_top(SDVM *vm);
bool svm_compare_handles(SDVM *vm, const tagSDObject *a, const tagSDObject *b, int64_t *out);

int64_t svm_set_type_tag(SDVM *vm, int64_t index, uint64_t tag);
int64_t svm_set_instance_pointer(SDVM *vm, int64_t index, void *pointer);
int64_t svm_set_class_user_data_size(SDVM *vm, int64_t index, int64_t size);

const char *svm_get_handle_string(const tagSDObject *handle);
int64_t svm_get_handle_int(const tagSDObject *handle);
float svm_get_handle_float(const tagSDObject *handle);
bool svm_get_handle_bool(const tagSDObject *handle);
void *svm_get_handle_user_pointer(const tagSDObject *handle);
int64_t svm_get_handle_type_tag(const tagSDObject *handle, uint64_t *out);
uint64_t svm_get_handle_ref_count(SDVM *vm, const tagSDObject *handle);

// Float to integer as every interface conversion does it: toward zero, NaN and values
// outside the 64-bit range give INT64_MIN.
int64_t svm_float_to_int(float f);

// ---------------------------------------------------------------------------
// Objects and slots

struct MemberHandle
{
  int64_t is_method;
  int64_t index;
};

void svm_create_table(SDVM *vm);
void svm_create_table_sized(SDVM *vm, int64_t capacity);
void svm_create_array(SDVM *vm, int32_t size);
int64_t svm_create_class(SDVM *vm, bool hasBase);
int64_t svm_create_instance(SDVM *vm, int64_t index);
int64_t svm_check_instance_of(SDVM *vm);
void svm_create_weak_ref(SDVM *vm, int64_t index);
int64_t svm_push_weak_ref_value(SDVM *vm, int64_t index);

int64_t svm_push_closure_name(SDVM *vm, int64_t index);
const char *svm_push_free_variable(SDVM *vm, int64_t index, int64_t n);
int64_t svm_set_free_variable(SDVM *vm, int64_t index, int64_t n);
int64_t svm_push_callee(SDVM *vm);
const char *svm_push_local(SDVM *vm, int64_t level, int64_t n);
int64_t svm_bind_environment(SDVM *vm, int64_t index);

int64_t svm_create_slot(SDVM *vm, int64_t index, bool isStatic);
int64_t svm_create_member(SDVM *vm, int64_t index, bool isStatic);
int64_t svm_set_slot(SDVM *vm, int64_t index);
int64_t svm_set_slot_raw(SDVM *vm, int64_t index);
int64_t svm_get_slot(SDVM *vm, int64_t index);
int64_t svm_get_slot_raw(SDVM *vm, int64_t index);
int64_t svm_delete_slot(SDVM *vm, int64_t index, bool pushOld);
int64_t svm_delete_slot_raw(SDVM *vm, int64_t index, bool pushOld);
int64_t svm_set_delegate(SDVM *vm, int64_t index);
int64_t svm_push_delegate(SDVM *vm, int64_t index);
int64_t svm_push_default_delegate(SDVM *vm, uint32_t type);
int64_t svm_iterate_next(SDVM *vm, int64_t index);

int64_t svm_get_member_handle(SDVM *vm, int64_t index, MemberHandle *out);
int64_t svm_get_by_member_handle(SDVM *vm, int64_t index, const MemberHandle *handle);
int64_t svm_set_by_member_handle(SDVM *vm, int64_t index, const MemberHandle *handle);
int64_t svm_push_base_class(SDVM *vm, int64_t index);
int64_t svm_push_class_of(SDVM *vm, int64_t index);

int64_t svm_append_to_array(SDVM *vm, int64_t index);
int64_t svm_pop_from_array(SDVM *vm, int64_t index, bool pushIt);
int64_t svm_resize_array(SDVM *vm, int64_t index, int64_t size);
int64_t svm_reverse_array(SDVM *vm, int64_t index);
int64_t svm_remove_from_array(SDVM *vm, int64_t index, int64_t position);
int64_t svm_insert_into_array(SDVM *vm, int64_t index, int64_t position);
int64_t svm_clear_container(SDVM *vm, int64_t index, bool shrink);

void svm_push_root_table(SDVM *vm);
void svm_push_registry_table(SDVM *vm);
void svm_push_const_table(SDVM *vm);
int64_t svm_set_root_table(SDVM *vm);
int64_t svm_set_const_table(SDVM *vm);
int64_t svm_freeze(SDVM *vm, int64_t index);
int64_t svm_freeze_in_place(SDVM *vm, int64_t index);

// ---------------------------------------------------------------------------
// Calls, references and closure streams

int64_t svm_call_closure(SDVM *vm, int64_t nargs, bool pushResult, bool raiseError);
int64_t svm_tail_call(SDVM *vm, int64_t nargs);
int64_t svm_resume_generator(SDVM *vm, bool pushResult, bool raiseError);

void *svm_add_ref(SDVM *vm, const tagSDObject *handle);
bool svm_release_ref(SDVM *vm, const tagSDObject *handle);
uint64_t svm_get_ref_count(SDVM *vm, const tagSDObject *handle);

void svm_set_release_callback(SDVM *vm, int64_t index, ReleaseHook hook);
ReleaseHook svm_get_release_callback(SDVM *vm, int64_t index);

int64_t svm_write_closure(SDVM *vm, ClosureWriteFn write, void *user);
int64_t svm_read_closure(SDVM *vm, ClosureReadFn read, void *user);

// ---------------------------------------------------------------------------
// Native functions and declarations

void svm_create_native_closure(SDVM *vm, NativeFunction function, int64_t freeVars);
int64_t svm_bind_native_function(SDVM *vm, NativeFunction function, int64_t freeVars, const char *declaration,
                                 const char *doc);
int64_t svm_get_closure_arity(SDVM *vm, int64_t index, int64_t *params, int64_t *freeVars);
int64_t svm_set_native_closure_name(SDVM *vm, int64_t index, const char *name);
int64_t svm_set_native_closure_doc(SDVM *vm, int64_t index, const char *doc);
int64_t svm_set_object_doc(SDVM *vm, const tagSDObject *handle, const char *doc);
int64_t svm_set_native_arg_check(SDVM *vm, int64_t paramCheck, const char *typeMask);
int64_t svm_mark_pure(SDVM *vm, int64_t index);
// Gives the native closure at index (taking 2 arguments and a member table as its first
// free variable, bound as an instance's "_get") a reader the VM asks first on member reads.
// A closure that checks its parameters or has an environment keeps none: the VM must call
// it, and giving it parameter checks later takes the reader back.
int64_t svm_set_native_member_reader(SDVM *vm, int64_t index, NativeMemberReader reader);
// Declares the read of the member accessor at index (a native closure found in such a
// member table) a plain load (see NativeMemberLoad); a kind NONE or a zero type tag takes
// the declaration back.
int64_t svm_set_native_member_load(SDVM *vm, int64_t index, const NativeMemberLoad &load);
bool svm_is_pure_function(const tagSDObject *handle);

// The count that makes svm_set_native_arg_check take the count from the masks.
inline constexpr int64_t SVM_COUNT_FROM_MASKS = -99999;

// ---------------------------------------------------------------------------
// Compilation

// Source lengths below 0 mean a zero-terminated text.

// Compiles the text and pushes the closure of its main function; -1 with the first
// compile error as the last error. bindings may be null.
int64_t svm_compile_source(SDVM *vm, const char *source, int64_t length, const char *sourceName, bool raiseError,
                           const tagSDObject *bindings);

// A parse kept between its steps; it belongs to the world whose VM made it.
using AstHolder = SDCompilation::AstHolder;
using ImportInfo = SDCompilation::ImportInfo;

AstHolder *svm_create_ast_holder(SDVM *vm);
// Frees the tree, its comments and the holder; null is ignored.
void svm_release_ast(SDVM *vm, AstHolder *holder);
// Null (nothing kept) when the source does not parse; the message is the last error.
AstHolder *svm_parse_to_ast(SDVM *vm, const char *source, int64_t length, const char *sourceName, bool keepComments,
                            bool raiseError);
// Pushes the closure generated from the kept tree; source must be the text it was
// parsed from (it only serves the diagnostics). -1 and nothing pushed on an error.
int64_t svm_generate_from_ast(SDVM *vm, AstHolder *holder, const tagSDObject *bindings, const char *source, int64_t length,
                              bool raiseError);
// The leading import statements; the records point into the holder, so the list is
// freed (svm_free_imports) before the holder. -1 when an argument is missing.
int64_t svm_list_imports(SDVM *vm, AstHolder *holder, int32_t *outCount, ImportInfo **outArray);
void svm_free_imports(SDVM *vm, int32_t count, ImportInfo *array);

// Static analysis, when the analyzer library is linked in (otherwise these do nothing and
// the configuration calls fail): findings go to the compile-error handler.
void svm_analyze_ast(SDVM *vm, AstHolder *holder, const tagSDObject *bindings, const char *source, int64_t length);
// "space-at-eol" for each space or tab directly before a line end.
void svm_check_source_text(SDVM *vm, const char *sourceName, const char *source, int64_t length);
void svm_report_global_name_issues(SDVM *vm);
// The table's string keys become names the host provides.
void svm_merge_known_bindings(const tagSDObject *bindings);
void svm_reset_analyzer_settings();
// Extends the analyzer's name lists from a configuration file; nothing is applied when
// the file or one of its includes has an error.
bool svm_load_analyzer_config(const char *path);
// Extends the analyzer's name lists from a loaded configuration (always true when the
// analyzer is linked in).
bool svm_apply_analyzer_config(const KeyValueFile &file);

// The indented tree of the holder ("(null)" without one); with positions each node
// line ends with "  [line:column]".
void svm_dump_ast(SDVM *vm, AstHolder *holder, bool showPositions, SDCompilation::OutputStream &out);
// The listing of a closure's prototype or a prototype, nested ones first, the
// instruction at marked (-1: none) shown with '>'.
void svm_dump_bytecode(SDVM *vm, tagSDObject value, SDCompilation::OutputStream &out, int64_t marked);
// Every evaluated static memo of a closure's or a prototype's tree is computed again on
// its next run; other values are ignored.
void svm_reset_static_memos(SDVM *vm, tagSDObject value);

// The process-wide warning switches. Errors stay on; the by-name and by-id forms answer
// whether a row has that id.
bool svm_switch_warning_by_name(const char *textId, bool enable);
bool svm_switch_warning_by_id(int32_t id, bool enable);
// Every warning of the lexer, syntax and static-expression layers.
void svm_set_all_warnings(bool enable);
void svm_print_warning_list(FILE *out);

// Called with each new statement line the code generator records while this VM
// compiles; null removes it.
void svm_set_compile_line_hook(SDVM *vm, CompileLineHook hook);

// ---------------------------------------------------------------------------
// Base library

// Installs the globals into the VM's root table and the frozen-flag constant.
bool svm_install_base_lib(SDVM *vm);
// Binds the sixteen globals into the table or class on the top (left there). 0.
int64_t svm_register_base_lib(SDVM *vm);
// Binds classof and the fourteen type classes into the table on the top. 0.
int64_t svm_register_type_classes(SDVM *vm);
// Pushes the description table of a call level: 1, or 0 (nothing pushed) past the last.
int64_t svm_push_stack_info(SDVM *vm, int64_t level);

// Freezes every table and array reached from the slot at the index and lets equal small
// leaf containers share one object. 0.
int64_t svm_deduplicate_object(SDVM *vm, int64_t index);
