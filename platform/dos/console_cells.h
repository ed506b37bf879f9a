// Inside platform: what the renderer needs from the cell store.
#pragma once
#include <cstdint>

// Grows by one on every change to a cell or to the cursor.
uint32_t console_change_count();
// The cursor in screen coordinates.
void console_cursor_screen(int* column, int* row);
