// Well-known folders of the process (executable, working folder, game data, temporary,
// downloads) and named locations built from them by "{folder}" templates.
#pragma once

#include "prog/engine/coreUtil/dynString.h"

// Each getter writes the folder's path into `out` and returns it. The HOME-based folders
// (game data, local and common application data, downloads) are created when missing, and
// are empty while the game name is unset or HOME is unknown.
DynString &folder_get_exedir(DynString &out);
DynString &folder_get_gamedir(DynString &out);
DynString &folder_get_gamedatadir(DynString &out);
DynString &folder_get_tempdir(DynString &out);
DynString &folder_get_local_appdata(DynString &out);
DynString &folder_get_common_appdata(DynString &out);
DynString &folder_get_downloads(DynString &out);

// A null or empty name clears it.
void folders_set_game_name(const char *name);
// Sets the game name and enters the seven standard folders into the location table.
void folders_initialize(const char *game_name);
// Enters name -> the template with its "{standard folder}" placeholder replaced; a template
// without a standard placeholder gives an empty path. An existing entry stays unchanged.
void folders_add_location(const char *name, const char *path_template, bool create);
// The stored path, or def when the name is not in the table.
const char *folders_get_location(const char *name, const char *def = nullptr);
void folders_remove_location(const char *name);
