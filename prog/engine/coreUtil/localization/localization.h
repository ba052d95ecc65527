// The process-wide localization tables: the main table (one text per key in the table
// language) and the full table (every key in every listed language), loaded from the
// semicolon-separated CSV files, with interned strings, a once-per-key missing report and
// override texts. Lookups take no lock and belong to the thread that loads (the main
// thread); loaders hold the module's recursive lock.
#pragma once

#include "prog/engine/coreUtil/localization/locLanguages.h"

#include <stdint.h>

#include <string>
#include <vector>

class DataBlock;
class InPlaceMemLoadCB;

// The handle of a localized text; 0 when there is no such key. A handle names a key
// (its current text is read each time, so it survives loads) or an override text; after
// shutdown_localization (or clear_localization_overrides for an override) it reads "".
using LocTextId = uintptr_t;

LocTextId get_localized_text_id(const char *key, bool caseInsensitive);
LocTextId find_localized_text_id(const char *key, bool caseInsensitive);
bool does_localized_text_exist(const char *key, bool caseInsensitive);
const char *get_localized_text_by_id(LocTextId id);
const char *get_localized_text_for_lang(const char *key, const char *language);
const char *get_localized_text_for_lang_id(const char *key, int32_t language);
int32_t getLangId(const char *language);
const char *get_language_name_by_id(int32_t language);
int get_plural_form_id(int32_t n);
int get_plural_form_id_for_lang(const char *language, int32_t n);
const char *intern_localization_string(const char *text);
int get_localization_keys_and_texts(std::vector<const char *> &keys, std::vector<const char *> &texts);

bool load_localization_file(const char *fileName, const char *language);
bool load_localization_from_stream(InPlaceMemLoadCB &stream, const char *language);
bool startup_localization_full(const DataBlock &settings, const char *language);
bool startup_localization(const DataBlock &settings, int column);
bool load_localization_column_file(const char *fileName, int column);
bool load_localization_column_stream(InPlaceMemLoadCB &stream, int column);
intptr_t add_localization_override(const char *key, const char *text);
void add_localization_overrides(const DataBlock &overrides);
void clear_localization_overrides();
void shutdown_localization();

// The same service under the name the engine script bindings use.
int32_t loc_get_lang_id(const char *language);

// The module's recursive lock (created on first use), for the stand-alone column loader.
void localization_lock();
void localization_unlock();
