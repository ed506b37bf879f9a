// Inside the sandbox: its two layers, each telling why it could not be put in place.
#pragma once
#include "platform/host/sandbox.h"

// The Landlock ABI the kernel offers (0: none).
int sandbox_landlock_abi();
// A Landlock domain for the plan; scope_signals keeps signals within it.
bool sandbox_landlock_restrict(const SandboxPlan& plan, bool scope_signals, const char** why);

// Whether the program has a seccomp filter to load (built with libseccomp).
bool sandbox_seccomp_built();
// Loads the filter: refused calls fail with EPERM.
bool sandbox_seccomp_restrict(const char** why);

// A build with AddressSanitizer: its leak check at exit stops the world through a traced helper
// task and reads /proc, which both layers allow there and only there.
#if defined(__SANITIZE_ADDRESS__)
#define KSZ_SANDBOX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSZ_SANDBOX_SANITIZED 1
#endif
#endif
#ifndef KSZ_SANDBOX_SANITIZED
#define KSZ_SANDBOX_SANITIZED 0
#endif
