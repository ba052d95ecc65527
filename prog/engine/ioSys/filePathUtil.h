// Small helpers on path text: extension, folder part and file name.
#pragma once

// The '.' starting the extension of the last component, or null.
const char *path_find_ext(const char *path);
// The folder part with its separator ("x/y/" of "x/y/z.txt", "c:" of "c:z.txt", "" of
// "z.txt"), normalised, into dest, which must hold the whole path (dest may be path).
// A null path gives "".
char *path_get_folder(char *dest, const char *path);
// The last component (after the last '\' and '/').
const char *path_get_file_name(const char *path);
// The last component without its extension, copied into dest (at most size - 1
// characters, normalised); points into dest. Null for a null path.
const char *path_get_file_name_no_ext(char *dest, int size, const char *path);
