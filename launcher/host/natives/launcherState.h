// What the natives do with the records they share in the process object: the returned
// text, the workers' thread group and the shutdown's waits.
#pragma once

#include <stddef.h>

#include <functional>

class KeBetterThread;

// Copies the text into nativeReturnText and returns its characters ("" when empty).
const char *setNativeReturnText(const char *text, size_t length);

// Adds the worker to scriptThreads, which reaps finished workers and starts it.
void startScriptWorker(KeBetterThread *worker);

// The shutdown's wait for synchronous requests: while an event of waitableEvents is
// unset it logs which, drains the script callback queue, lets pollProjects (may be
// empty) run until it reports idle, and sleeps 50 ms. When it had to wait it destroys
// the events afterwards; when every event was already set it does nothing.
void waitForWaitableEvents(const std::function<bool()> &pollProjects);

// Logs "Waiting for all script threads..." and stops every worker of scriptThreads.
void stopScriptThreads();
