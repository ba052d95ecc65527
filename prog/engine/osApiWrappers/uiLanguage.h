// The user's interface language as a two-letter code.
#pragma once

// The first of the user's preferred languages cut to two characters ("de" for
// "de_AT.UTF-8"), "en" when none is set or the locale is "C"/"POSIX".
const char *get_system_ui_language();
