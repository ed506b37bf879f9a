// The YMODEM-G run and its options preset.
#pragma once

void ymodem_preset(); // step 9 of the start-up sequence: the row-0 preset, whatever the protocol
void ymodem_run();
