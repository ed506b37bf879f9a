// Turns KSZ_SANDBOX, the mode and KSZ_LOG into the sandbox's plan and enters it.
#include "driver/sandbox_setup.h"

#include <cstring>

#include "driver/run.h"
#include "driver/transfer_log.h"
#include "platform/dos/dos.h"
#include "platform/host/sandbox.h"

void sandbox_setup() {
    if (run.protocol_letter != 'Z' && run.protocol_letter != 'G') return; // nothing is read
    SandboxPlan plan;
    const char* setting = dos_getenv("KSZ_SANDBOX");
    if (setting != nullptr && std::strcmp(setting, "0") == 0) plan.mode = SANDBOX_OFF;
    if (setting != nullptr && std::strcmp(setting, "require") == 0) plan.mode = SANDBOX_REQUIRE;
    plan.receiving = run.direction_letter != 'S';
    // The log is created now, while that is still allowed; each line opens it again.
    transfer_log_start();
    static char log[4096];
    const char* path = dos_getenv("KSZ_LOG");
    if (path != nullptr && path[0] != '\0' && dos_host_path(path, log, sizeof log) >= 0)
        plan.writable_file = log;
    sandbox_enter(plan);
}
