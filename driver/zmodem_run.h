// The ZMODEM run: status screen, then the engine's entry points in a loop.
#pragma once

void zmodem_run();
