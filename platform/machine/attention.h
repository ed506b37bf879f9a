// What every delivery point tests first: nonzero when an interrupt request or a host signal may
// be waiting, so the common case of nothing pending is two loads and one branch. The controller
// model runs on the program's one thread and keeps a plain flag; the host's signal word is its
// own (host_attention.h).
#pragma once

#include "platform/host/host_attention.h"

// True while an unmasked request bit is up; written by the controller model only.
extern bool platform_pic_attention;

inline bool attention_pending() {
    return platform_pic_attention || platform_attention.load(std::memory_order_relaxed) != 0;
}
