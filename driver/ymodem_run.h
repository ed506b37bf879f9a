// The YMODEM-G run and its options preset.
#pragma once

void ymodem_preset(); // at start-up, whatever the protocol: the options set to the row-0 preset
void ymodem_run();
