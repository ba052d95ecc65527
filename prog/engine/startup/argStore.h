// The engine's own copy of the command line and the environment, option lookup in it, and
// the record of which arguments were used.
#pragma once

// Runs once (later calls do nothing), before other threads exist: copies the arguments and
// the environment, points the process environment at the copy, takes the argument memory over
// for the process title (argv[1..argc) then read as empty texts) and sizes the used-argument set.
void ovs_init_argv(int argc, char **argv);

// Looks for the option `name` from argument *position on (callers start at 1) and leaves in
// *position where a search for a further occurrence continues; see arg_find_value. Returns the
// option's value ("" when it has none) or `def` when it is absent.
const char *ovs_find_arg_value(const char *name, int *position, const char *def);

// Argument 0 is always used; an index outside the arguments never is.
bool ovs_is_arg_used(int index);
// Index 0 and indexes outside the arguments are ignored.
void ovs_set_arg_used(int index, bool used);

// The stored arguments (the program path first), null-terminated; 0 and an empty list before
// ovs_init_argv. Restarts and crash reports pass them on.
int ovs_get_argc();
const char *const *ovs_get_argv();
