// What the localization module knows of languages: the default interface language (a
// forced language, or the system's preferred one), the current and forced languages of
// the settings, the plural rule of each language and the locale code of a language name.
// Languages are English words with a capital letter ("English", "Russian", ...), the
// names that head the language columns of the localization files.
#pragma once

#include <stdint.h>

class DataBlock;

// The index of the plural form of n in a translator's list, or -1 for a language
// without plural forms (the caller then uses its last form).
using PluralFormFn = int (*)(int32_t n);

int plural_rule_one_other(int32_t n);
int plural_rule_slavic(int32_t n);
int plural_rule_polish(int32_t n);
int plural_rule_czech(int32_t n);
int plural_rule_romanian(int32_t n);
int plural_rule_arabic(int32_t n);
int plural_rule_none(int32_t n);

// The rule of the language (exact name, letter case included); plural_rule_none otherwise.
PluralFormFn get_plural_rule(const char *language);

// The forced language (aliased through the settings' "langAlias") when one is set,
// otherwise the language of the system's preferred interface language ("English" for a
// code without a name). The text stays valid for the whole process.
const char *get_default_lang();
// The default language when a forced language is set; otherwise the settings' "language",
// the default language when it is absent.
const char *getCurrentLanguage();
// get_default_lang() when a forced language is set, otherwise "".
const char *getForceLanguage();
// Sets the settings' string "language" (logged at debug level).
void setLanguageToSettings(const char *language);
// A copy becomes the forced language; null or "" clears it.
void set_force_language(const char *language);
bool has_force_language();
// The default language when the block's "full_translation" lists it as a "lang" (for this
// platform, or in the block itself), else the block's "default_lang" ("English").
const char *choose_startup_language(const DataBlock &settings);
// The locale code of the language (names compared ignoring case), "en-US" for any other.
const char *get_locale_by_language(const char *language);

// The same services under the names the engine script bindings use.
const char *loc_get_current_language();
const char *loc_get_force_language();
void loc_set_language_to_settings(const char *language);
