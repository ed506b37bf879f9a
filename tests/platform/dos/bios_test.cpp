// Video BIOS mode from the host, and the keyboard buffer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/dos/bios.h"

namespace {

TEST(Bios, VideoModeFollowsTheHost) {
    const char* saved = std::getenv("KSZ_MONO");
    // The text is copied before the variable is touched, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    std::string kept = saved ? saved : "";
    unsetenv("KSZ_MONO");
    EXPECT_EQ(bios_video_mode(), 3);
    setenv("KSZ_MONO", "1", 1);
    EXPECT_EQ(bios_video_mode(), 7);
    // The value counts, not just its presence: "0" gives mode 3, as no variable does.
    setenv("KSZ_MONO", "0", 1);
    EXPECT_EQ(bios_video_mode(), 3);
    if (saved)
        setenv("KSZ_MONO", kept.c_str(), 1);
    else
        unsetenv("KSZ_MONO");
}

TEST(Bios, KeyboardBufferHoldsFifteenKeysInOrder) {
    bios_flush_keys();
    EXPECT_EQ(bios_key_waiting(), 0);
    // An empty buffer reads as 0, so the stored keys start at 1 to be told apart from it.
    EXPECT_EQ(bios_read_key(), 0);
    for (uint16_t k = 1; k <= 15; ++k)
        EXPECT_EQ(bios_store_key(k), 1);
    EXPECT_EQ(bios_store_key(99), 0); // full, as the BIOS buffer is
    for (uint16_t k = 1; k <= 15; ++k) {
        EXPECT_EQ(bios_key_waiting(), 1);
        EXPECT_EQ(bios_read_key(), k);
    }
    EXPECT_EQ(bios_key_waiting(), 0);
}

} // namespace
