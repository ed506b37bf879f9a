// The bytes that end a wait are there as soon as the host has them: a handshake's exchanges of
// short headers are read at once, not after a window meant for a stream's short reads.
#include "serial_fixture.h"

namespace {

class AnswerTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        ASSERT_EQ(port_install(0, 10240, 10240), 1);
        port_set_line(0, 8, 0, 1);
        com1.take();
        // On the real clock: a window is a stretch of real time, and nothing here lets it pass.
        clock_use_virtual(false);
    }
    // Services the machine until the peer has n bytes from the program (bounded).
    std::string peer_gets(size_t n) const {
        std::string got;
        for (int i = 0; i < 1000 && got.size() < n; ++i) {
            pump(1);
            got += com1.take();
        }
        return got;
    }
};

TEST_F(AnswerTest, EachReplyOfAHandshakeIsReadAtTheFirstServiceAfterItCame) {
    const std::string header(21, 'h'), reply(21, 'r');
    for (int round = 0; round < 20; ++round) {
        port_put_bytes(reinterpret_cast<const uint8_t*>(header.data()), header.size());
        ASSERT_EQ(peer_gets(header.size()), header) << round;
        com1.send(reply);
        // The reply is on the socket: a few services without any time to wait must bring it.
        pump(4);
        std::string got(reply.size(), '\0');
        size_t n = port_get_bytes(reinterpret_cast<uint8_t*>(got.data()), got.size());
        ASSERT_EQ(n, reply.size()) << "round " << round << ": the reply was left on the host";
        EXPECT_EQ(got, reply);
    }
}

} // namespace
