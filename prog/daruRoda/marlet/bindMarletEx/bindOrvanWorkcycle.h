// The native module "orvan.workcycle": deferred calls and timers per VM, run by the engine's
// idle cycle (for VMs registered with auto-run) or by the host through workcycle_perform_vm.
// Everything but the registrar belongs to the main thread.
#pragma once

class SdModules;
class SDVM;

namespace bindmarlet
{
// Registers the module in the manager's VM and enters the VM (with its auto-run flag and
// name) in the registry: at once on the main thread, through a delayed action elsewhere.
void bind_orvan_workcycle(SdModules *modules, bool autoRun, const char *name);

// Finds or creates the VM's record and sets its flag and name (queued calls, timers and the
// clock of an existing record stay).
void workcycle_register_vm(SDVM *vm, bool autoRun, const char *name);
// Each does nothing for a VM without a record.
void workcycle_perform_vm(SDVM *vm);
void workcycle_reset_time(SDVM *vm);
void workcycle_clear_vm(SDVM *vm);
// Drops the record (its held calls and timers released uncalled). The code that closes a VM
// calls this first: a record left at process exit is only logged and its memory freed,
// since its VM is gone.
void workcycle_unregister_vm(SDVM *vm);
// The idle-cycle action: performs every auto-run record.
void workcycle_idle_cycle_action(void *);

// The clock the records measure with, in milliseconds (32-bit, wrapping); null restores the
// engine clock. A seam for hosts and tests that drive time themselves.
using WorkcycleClock = int (*)();
void workcycle_set_clock(WorkcycleClock clock);
} // namespace bindmarlet
