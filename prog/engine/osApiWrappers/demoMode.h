// Demo (kiosk) mode: a flag and an idle timer that tells when the demo has been
// left alone for too long.
#pragma once

// Takes the time base when needed, stores the flag and the timeout and restarts the idle timer.
void set_demo_mode(bool demo, int timeout_ms);
bool is_demo_mode();
void reset_demo_idle_timer();
// True when demo mode is on, the timeout is not 0 and it has passed since the idle timer started.
bool is_demo_idle_timeout();
