// The command-line option grammar: which arguments are options ("-name", "--name", "/name",
// the value after ':' or '=' or in the next argument) and the search for an option by name.
#pragma once

struct BitArray;

// The option text of an argument (what follows its one or two dashes or its slash), or null
// when the argument is no option: "-" and "--" alone, a slash alone, and a slash argument that
// looks like a path (a further '/' before any ':' or '=') are not options.
const char *arg_option_text(const char *arg);

// Whether the argument that follows an option without an inline value is an option of its own
// rather than that option's value. Dash options are; a slash argument is only when it has a
// ':' or '=' before any further '/' ("/name:value"), so "-rootdir /tmp" gives the folder.
bool arg_is_option_in_value_place(const char *arg);

// Looks for the option `name` (case-sensitive, followed by the end, ':' or '=') in
// args[*position .. count). On a match marks that argument in `used` (when given) and returns
// its value: the text after the ':' or '=', else the next argument unless that is an option,
// else ""; *position then indexes the argument after the option, or after the next argument when
// one was there. Without a match *position becomes count and `def` is returned.
// A null position searches from 1.
const char *arg_find_value(const char *const *args, int count, BitArray *used, const char *name, int *position, const char *def);
