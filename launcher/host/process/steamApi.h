// The Steam API library, loaded from the bundle only when Steam started the launcher
// ("SteamAppId" in the environment), initialised on a worker thread; the overlay's
// notification position is set once, by whichever of the window and the initialisation
// comes last.
#pragma once

inline constexpr const char *STEAM_API_LIBRARY = "Contents/Frameworks/libsteam_api.dylib";

bool is_launched_from_steam();
bool loadSteamApi();
void requestSteamOverlayPosition();
void shutdownSteamApi();
// Tests: whether the initialisation finished (and the library is open).
bool steamApiInitialised();
