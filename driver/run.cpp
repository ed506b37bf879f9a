// The run's shared values.
#include "driver/run.h"

RunState run;
int16_t exit_code = 0;
