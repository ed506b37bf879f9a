// A telnet line: the port sees the peer's 8-bit data only, and the peer sees every byte the port
// sends in telnet form, with each option request answered once.
#include <ostream>
#include <sys/socket.h>

#include "platform/host/line.h"
#include "platform/host/line_telnet.h"
#include "serial_fixture.h"

namespace {

using Bytes = std::string;
constexpr char IAC = '\xff', DO = '\xfd', DONT = '\xfe', WILL = '\xfb', WONT = '\xfc', SB = '\xfa',
               SE = '\xf0', NUL = '\0';
const Bytes BINARY(1, '\0'), ECHO = "\x01", SGA = "\x03", TTYPE = "\x18";

struct DecodeCase {
    const char* name;
    Bytes raw;
    Bytes data;    // what the port is given
    Bytes answers; // what goes back to the peer
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes decode(LineTelnet& t, const Bytes& raw) {
    Bytes out(raw.size(), '\0');
    size_t n = line_telnet_decode(t, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                                  reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

Bytes answers(const LineTelnet& t) {
    return Bytes(reinterpret_cast<const char*>(t.reply), static_cast<size_t>(t.reply_count));
}

class TelnetDecode : public ::testing::TestWithParam<DecodeCase> {};

// The same input in one piece and byte by byte: a command split over two reads is still one.
TEST_P(TelnetDecode, DataAndAnswers) {
    const DecodeCase& c = GetParam();
    LineTelnet whole;
    EXPECT_EQ(decode(whole, c.raw), c.data);
    EXPECT_EQ(answers(whole), c.answers);
    LineTelnet pieces;
    Bytes data;
    for (char b : c.raw)
        data += decode(pieces, Bytes(1, b));
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(answers(pieces), c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetDecode,
    ::testing::Values(
        DecodeCase{"DoubledIacIsOneFF", Bytes{IAC, IAC, 'a', IAC, IAC, IAC, IAC},
                   "\xff"
                   "a\xff\xff",
                   ""},
        DecodeCase{"DoBinaryIsAgreed", Bytes{'x', IAC, DO} + BINARY + "y", "xy",
                   Bytes{IAC, WILL} + BINARY},
        DecodeCase{"WillBinaryIsAgreedAndKeepsCrNul",
                   Bytes{IAC, WILL} + BINARY + Bytes{'\r', NUL, '\r'}, Bytes{'\r', NUL, '\r'},
                   Bytes{IAC, DO} + BINARY},
        DecodeCase{"CrNulFromATextPeerIsCr", Bytes{'\r', NUL, 'a', '\r', '\n', '\r', '\r', NUL},
                   "\ra\r\n\r\r", ""},
        DecodeCase{"OtherOptionsAreRefusedOnce",
                   Bytes{IAC, DO} + ECHO + Bytes{IAC, WILL} + SGA + Bytes{IAC, DO} + ECHO +
                       Bytes{IAC, WILL} + SGA + Bytes{IAC, DO} + TTYPE,
                   "", Bytes{IAC, WONT} + ECHO + Bytes{IAC, DONT} + SGA + Bytes{IAC, WONT} + TTYPE},
        DecodeCase{"BinaryAskedAgainIsNotAnsweredAgain",
                   Bytes{IAC, DO} + BINARY + Bytes{IAC, DO} + BINARY + Bytes{IAC, WILL} + BINARY +
                       Bytes{IAC, WILL} + BINARY,
                   "", Bytes{IAC, WILL} + BINARY + Bytes{IAC, DO} + BINARY},
        DecodeCase{"BinaryTurnedOffIsAcknowledged",
                   Bytes{IAC, DO} + BINARY + Bytes{IAC, DONT} + BINARY + Bytes{IAC, WONT} + BINARY,
                   "", Bytes{IAC, WILL} + BINARY + Bytes{IAC, WONT} + BINARY},
        DecodeCase{"OffForAnOptionThatIsOffNeedsNoAnswer",
                   Bytes{IAC, DONT} + ECHO + Bytes{IAC, WONT} + SGA + "z", "z", ""},
        DecodeCase{"SubnegotiationIsTakenOut",
                   Bytes{'a', IAC, SB, '\x1f', NUL, 'P', IAC, IAC, '\x19', IAC, SE, 'b'}, "ab", ""},
        DecodeCase{"CommandsAreTakenOut", Bytes{'a', IAC, '\xf1', IAC, '\xf9', IAC, '\xf6', 'b'},
                   "ab", ""},
        DecodeCase{"AStrayIacBeforeDataIsDropped", Bytes{'a', IAC, 'b'}, "ab", ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& param_info) {
        return std::string(param_info.param.name);
    });

class TelnetLineTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        ASSERT_EQ(port_install(0, 10240, 10240), 1);
        port_set_line(0, 8, 0, 1);
        port_set_flow(0);
        line_units[0].telnet = line_telnet_attach(0);
    }
    static void put(const Bytes& s) {
        port_put_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    // What the peer receives once everything has left (bounded).
    Bytes sent(size_t expect) {
        Bytes got;
        for (int i = 0; i < 2000 && got.size() < expect; ++i) {
            pump();
            got += com1.take();
        }
        return got;
    }
    static Bytes received(size_t expect) {
        Bytes got;
        for (int i = 0; i < 2000 && got.size() < expect; ++i) {
            pump();
            while (port_rx_ready())
                got.push_back(static_cast<char>(port_get_byte()));
        }
        return got;
    }
};

// Until the peer says DO BINARY our CR is sent as CR NUL; from then on as it stands.
TEST_F(TelnetLineTest, SentBytesAreInTelnetForm) {
    put(Bytes{IAC, '\r', 'A', NUL});
    EXPECT_EQ(sent(6), (Bytes{IAC, IAC, '\r', NUL, 'A', NUL}));
    com1.send(Bytes{IAC, DO} + BINARY);
    EXPECT_EQ(received(1), "") << "the request carries no data";
    EXPECT_EQ(sent(3), (Bytes{IAC, WILL} + BINARY));
    put(Bytes{'\r', IAC});
    EXPECT_EQ(sent(3), (Bytes{'\r', IAC, IAC}));
}

TEST_F(TelnetLineTest, ReceivedBytesAreThePeersData) {
    com1.send(Bytes{IAC, WILL} + ECHO + Bytes{IAC, IAC, '\r', NUL, 'q', IAC, DO} + ECHO);
    EXPECT_EQ(received(3), (Bytes{IAC, '\r', 'q'}));
    EXPECT_EQ(sent(6), (Bytes{IAC, DONT} + ECHO + Bytes{IAC, WONT} + ECHO));
}

// A descriptor that takes output in small pieces may stop between the two bytes of a doubled
// 0xFF: the second one still follows, and no byte is counted as sent before it has gone.
TEST_F(TelnetLineTest, ABlockedDescriptorNeverLosesHalfAPair) {
    int small = 4096;
    ASSERT_EQ(setsockopt(com1.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    Bytes data;
    for (int i = 0; i < 60000; ++i)
        data.push_back(i % 3 == 0 ? 'x' : IAC);
    Bytes got;
    size_t put_at = 0;
    for (int round = 0; round < 200000 && got.size() < 100000; ++round) {
        if (put_at < data.size() && port_tx_empty()) {
            size_t n = std::min<size_t>(997, data.size() - put_at);
            put(data.substr(put_at, n));
            put_at += n;
        }
        pump(1);
        if (round % 3 == 0) got += com1.take();
    }
    Bytes want;
    for (char c : data)
        want += c == IAC ? Bytes{IAC, IAC} : Bytes(1, c);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

} // namespace
