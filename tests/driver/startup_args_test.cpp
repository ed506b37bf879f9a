// The fixed parameters as the start-up reads them, and the cursor shapes it sets.
#include <gtest/gtest.h>

#include <string>

#include "driver/run.h"
#include "driver/startup.h"
#include "platform/dos/bios.h"

namespace {

// Both readers take a leading sign and digits and stop at the first other character, so "9600,8N1"
// is 9600. Text with no number gives 0. They differ on overflow: a port beyond 16 bits becomes 0,
// while a speed is held at the nearest 32-bit limit.
TEST(StartupArgs, PortAndSpeed) {
    const struct {
        const char* text;
        int16_t port;
        int32_t speed;
    } cases[] = {
        {"1", 1, 1},
        {"8", 8, 8},
        {" 2", 2, 2},
        {"+3", 3, 3},
        {"-1", -1, -1},
        {"0", 0, 0},
        {"115200", 0, 115200}, // beyond 16 bits: no port number
        {"2147483647", 0, 2147483647},
        {"2147483648", 0, 2147483647}, // a speed beyond 32 bits is the largest
        {"-2147483649", 0, -2147483647 - 1},
        {"99999999999999999999999", 0, 2147483647},
        {"", 0, 0},
        {"x", 0, 0},
        {"1x", 1, 1},
        {"12 ", 12, 12},
        {"2400x", 2400, 2400},
        {"9600,8N1", 9600, 9600},
        {"x2400", 0, 0},
        {"99999999999x", 0, 2147483647},
        {"-", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_port_number(c.text), c.port) << '"' << c.text << '"';
        EXPECT_EQ(read_line_speed(c.text), c.speed) << '"' << c.text << '"';
    }
}

// Only the first two characters count. Small letters a to z are raised, other characters pass
// unchanged, and a missing letter becomes '\0'.
TEST(StartupArgs, ModeLetters) {
    const struct {
        const char* text;
        char direction, protocol;
    } cases[] = {{"SZ", 'S', 'Z'}, {"sz", 'S', 'Z'},  {"rG", 'R', 'G'}, {"S", 'S', '\0'},
                 {"", '\0', '\0'}, {"SZX", 'S', 'Z'}, {"1z", '1', 'Z'}, {"\xe9z", '\xe9', 'Z'}};
    for (const auto& c : cases) {
        // The '?' values show that both outputs are written even for an empty text.
        char d = '?', p = '?';
        read_mode(c.text, &d, &p);
        EXPECT_EQ(d, c.direction) << c.text;
        EXPECT_EQ(p, c.protocol) << c.text;
    }
}

TEST(StartupArgs, CursorShapesOnColourAndMonochrome) {
    run.video_mode = 3;
    hide_cursor();
    EXPECT_EQ(bios_cursor_shape(), 0x2000);
    restore_cursor();
    EXPECT_EQ(bios_cursor_shape(), 0x0607);
    run.video_mode = 7;
    restore_cursor(); // scan lines 11 to 12
    EXPECT_EQ(bios_cursor_shape(), 0x0B0C);
    hide_cursor();
    EXPECT_EQ(bios_cursor_shape(), 0x2000);
    // The run state is shared between tests, so the mode set here is not left behind.
    run.video_mode = 0;
}

} // namespace
