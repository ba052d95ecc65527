// Points the natives' worker seams (log cleaning, the plugin updater, the launcher
// update package, the CDN configuration) at the workers that do the work. The start-up
// routine calls it once, before the script machine runs; hooks the shell already set are
// kept.
#pragma once

void installUpdateWorkers();
