// The pool of CPU job managers: worker threads with job queues spread over the
// processor's cores.
#pragma once

// The core count the job managers were initialised with; 0 before their init.
int cpujobs_get_core_count();
