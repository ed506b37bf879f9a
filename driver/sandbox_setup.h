// The run's restrictions on itself, set from KSZ_SANDBOX once start-up has what it needs.
#pragma once

// KSZ_SANDBOX=0: none; "require": all of them, or exit code 3 with a message on standard error;
// anything else (unset): whatever the kernel offers, silently. Only a mode that runs a transfer
// is restricted; the transfer log is opened first and stays writable.
void sandbox_setup();
