// The user's preferred interface language, as the environment gives it
// ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", first set wins).
#pragma once

// Writes the first preferred language (e.g. "de_AT", without codeset and
// modifier; "en" for the "C" and "POSIX" locales) into `out` (terminated, cut to
// size - 1). False, with an empty text, when none is set.
bool preferred_ui_language(char *out, int size);
