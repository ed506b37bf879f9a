// The run's shared values.
#include "driver/run.h"

#include "platform/dos/dos.h"

// Defines the storage that startup_run resets and then fills from the command line.
RunState run;
int16_t exit_code = 0;

bool protect_existing() {
    const char* value = dos_getenv("KSZ_PROTECT");
    // Only the exact text "1" counts; "10" fails at value[1].
    return value != nullptr && value[0] == '1' && value[1] == '\0';
}
