// The process title: the argument memory the system handed to the program, overwritten with
// a text that process listings show in place of the command line.
#pragma once

// Takes the area over: from argv[0]'s characters through the last string that lies directly
// behind the previous one (the arguments, then the environment strings of envp), and points
// argv[1..argc) at the area's final NUL. The caller has copied every string it still needs.
void process_title_take_area(int argc, char **argv, char *const *envp);

// Writes the title into the area, cut to leave the area's final NUL, and zeroes what remains
// of the previous, longer title (at first: the whole original command line and environment).
// Returns the new length; 0 when there is no area.
int ovs_set_process_title(const char *title);
// The area's text ("" when there is none).
const char *ovs_get_process_title();
