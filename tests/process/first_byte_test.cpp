// A receiver started before its sender: its first request reaches the sender's line before the
// sender has installed its port, and must not be lost there (the next one comes 10 s later).
#include <sys/socket.h>

#include "process_helpers.h"

namespace {

const std::string ksz = KSZ_BINARY;

TEST(FirstByte, YmodemReceiverStartedFirstNeverWaitsForItsSecondRequest) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    std::string data = random_bytes(3000, 31);
    write_file(dir / "a.bin", data);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        std::filesystem::remove(dir / "out/a.bin");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        SpawnSpec r;
        r.argv = {ksz, "1", "115200", "RG"};
        r.env = {"KSZ_COM1=fd:" + std::to_string(sv[0])};
        r.cwd = dir / "out";
        auto start = std::chrono::steady_clock::now();
        Child receiver = spawn(r);
        // Long enough for the receiver's first "G" to be on the line.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        SpawnSpec s;
        s.argv = {ksz, "1", "115200", "SG", "a.bin"};
        s.env = {"KSZ_COM1=fd:" + std::to_string(sv[1])};
        s.cwd = dir.path;
        Child sender = spawn(s);
        close(sv[0]);
        close(sv[1]);
        Finished fs = finish(sender, 20000);
        Finished fr = finish(receiver, 20000);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(fs.exited && fr.exited);
        EXPECT_EQ(fs.code, 0);
        EXPECT_EQ(fr.code, 0);
        EXPECT_TRUE(read_file(dir / "out/a.bin") == data);
        EXPECT_LT(seconds, 5.0);
    }
}

} // namespace
