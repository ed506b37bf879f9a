// A telnet line: the port sees the peer's 8-bit data only, binary from the first byte, and the
// peer sees every byte the port sends in telnet form, with option requests answered as a board's
// server does, never for a state already in force.
#include <map>
#include <ostream>
#include <sys/socket.h>

#include "platform/host/line.h"
#include "platform/host/line_telnet.h"
#include "serial_fixture.h"

namespace {

using Bytes = std::string;
constexpr char IAC = '\xff', DO = '\xfd', DONT = '\xfe', WILL = '\xfb', WONT = '\xfc', SB = '\xfa',
               SE = '\xf0', NUL = '\0';
const Bytes BINARY(1, '\0'), ECHO = "\x01", SGA = "\x03", TTYPE = "\x18", NAWS = "\x1f";
// What we ask for at start-up, in the order it is sent.
const Bytes STARTUP = Bytes{IAC, WILL} + BINARY + Bytes{IAC, DO} + BINARY + Bytes{IAC, WILL} +
                      ECHO + Bytes{IAC, WILL} + SGA + Bytes{IAC, DO} + SGA;

Bytes cmd(char verb, const Bytes& option) {
    return Bytes{IAC, verb} + option;
}
Bytes times(const Bytes& s, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct DecodeCase {
    const char* name;
    Bytes raw;
    Bytes data;               // what the port is given
    Bytes answers;            // what goes back to the peer
    bool startup_sent = true; // the start-up requests left before the peer's bytes came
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

Bytes answers(LineTelnet& t) {
    Bytes all;
    uint8_t buf[TELNET_REPLY_BYTES];
    while (size_t n = line_telnet_take_answers(t, buf, sizeof buf))
        all.append(reinterpret_cast<const char*>(buf), n);
    return all;
}

class TelnetDecode : public ::testing::TestWithParam<DecodeCase> {};

// The same input in one piece and byte by byte: a command split over two reads is still one.
TEST_P(TelnetDecode, DataAndAnswers) {
    const DecodeCase& c = GetParam();
    static LineTelnet whole, pieces;
    line_telnet_reset(whole);
    line_telnet_reset(pieces);
    if (c.startup_sent) {
        ASSERT_EQ(answers(whole), STARTUP);
        answers(pieces);
    }
    EXPECT_EQ(decode(whole, c.raw), c.data);
    EXPECT_EQ(answers(whole), c.answers);
    Bytes data;
    for (char b : c.raw)
        data += decode(pieces, Bytes(1, b));
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(answers(pieces), c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetDecode,
    ::testing::Values(
        DecodeCase{.name = "DoubledIacIsOneFF",
                   .raw = Bytes{IAC, IAC, 'a', IAC, IAC, IAC, IAC},
                   .data = "\xff"
                           "a\xff\xff",
                   .answers = ""},
        DecodeCase{.name = "BinaryFromTheFirstByte",
                   .raw = Bytes{'\r', NUL, 'a', '\r', '\r', '\n'},
                   .data = Bytes{'\r', NUL, 'a', '\r', '\r', '\n'},
                   .answers = ""},
        DecodeCase{.name = "AgreementToOurRequestsIsNotAnswered",
                   .raw = times(cmd(DO, BINARY) + cmd(WILL, BINARY) + cmd(DO, SGA) +
                                    cmd(WILL, SGA) + cmd(DO, ECHO),
                                2),
                   .data = "",
                   .answers = ""},
        DecodeCase{.name = "RefusedBinaryFallsBackToText",
                   .raw = cmd(WONT, BINARY) + Bytes{'\r', NUL, 'a', '\r', '\n'},
                   .data = "\ra\r\n",
                   .answers = ""},
        DecodeCase{.name = "BinaryAskedAfterARefusalIsAgreed",
                   .raw = cmd(WONT, BINARY) + cmd(DONT, BINARY) + cmd(DO, BINARY) +
                          cmd(WILL, BINARY) + Bytes{'\r', NUL},
                   .data = Bytes{'\r', NUL},
                   .answers = cmd(WILL, BINARY) + cmd(DO, BINARY)},
        DecodeCase{.name = "OtherOptionsAreRefusedOnce",
                   .raw = times(cmd(DO, TTYPE) + cmd(WILL, ECHO) + cmd(WILL, TTYPE), 3),
                   .data = "",
                   .answers = cmd(DONT, ECHO) + cmd(WONT, TTYPE) + cmd(DONT, TTYPE)},
        DecodeCase{.name = "GoingOffIsAcknowledgedOnce",
                   .raw = cmd(DO, BINARY) + times(cmd(DONT, BINARY), 2) + cmd(WILL, SGA) +
                          times(cmd(WONT, SGA), 2),
                   .data = "",
                   .answers = cmd(WONT, BINARY) + cmd(DONT, SGA)},
        DecodeCase{.name = "OffForAnOptionThatIsOffNeedsNoAnswer",
                   .raw = cmd(DONT, TTYPE) + cmd(WONT, NAWS) + "z",
                   .data = "z",
                   .answers = ""},
        // A peer flipping an option faster than it reads is told the last state, once.
        DecodeCase{.name = "AFloodOfFlipsOwesOneAnswer",
                   .raw = times(cmd(DONT, ECHO) + cmd(DO, ECHO), 3000) + cmd(DONT, ECHO),
                   .data = "",
                   .answers = cmd(WONT, ECHO)},
        // A request of ours that the peer refuses before it left is not sent at all.
        DecodeCase{.name = "ARequestRefusedBeforeItLeftIsNotSent",
                   .raw = cmd(DONT, ECHO) + cmd(WONT, SGA),
                   .data = "",
                   .answers = cmd(WILL, BINARY) + cmd(DO, BINARY) + cmd(WILL, SGA),
                   .startup_sent = false},
        DecodeCase{.name = "SubnegotiationIsTakenOut",
                   .raw = Bytes{'a', IAC, SB, '\x1f', NUL, 'P', IAC, IAC, '\x19', IAC, SE, 'b'},
                   .data = "ab",
                   .answers = ""},
        DecodeCase{.name = "CommandsAreTakenOut",
                   .raw = Bytes{'a', IAC, '\xf1', IAC, '\xf9', IAC, '\xf6', 'b'},
                   .data = "ab",
                   .answers = ""},
        DecodeCase{.name = "AStrayIacBeforeDataIsDropped",
                   .raw = Bytes{'a', IAC, 'b'},
                   .data = "ab",
                   .answers = ""}),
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

// The start-up requests go first; our bytes are binary until the peer says DONT BINARY.
TEST_F(TelnetLineTest, SentBytesAreInTelnetForm) {
    put(Bytes{IAC, '\r', 'A', NUL});
    EXPECT_EQ(sent(STARTUP.size() + 5), (STARTUP + Bytes{IAC, IAC, '\r', 'A', NUL}));
    com1.send(cmd(DONT, BINARY));
    EXPECT_EQ(received(1), "") << "the refusal carries no data";
    put(Bytes{'\r', IAC});
    EXPECT_EQ(sent(4), (Bytes{'\r', NUL, IAC, IAC})) << "a refusal of our request is not answered";
}

TEST_F(TelnetLineTest, ReceivedBytesAreThePeersData) {
    com1.send(cmd(WILL, ECHO) + Bytes{IAC, IAC, '\r', NUL, 'q'} + cmd(DO, ECHO) +
              cmd(WONT, BINARY) + Bytes{'\r', NUL, 'r'});
    EXPECT_EQ(received(6), (Bytes{IAC, '\r', NUL, 'q', '\r', 'r'}));
    EXPECT_EQ(sent(STARTUP.size() + 3), STARTUP + cmd(DONT, ECHO));
}

// A peer that floods requests while it reads nothing: the answers wait without being dropped,
// and what it reads once it reads again leaves both ends agreeing on every option.
TEST_F(TelnetLineTest, AnswersHeldBackKeepTheStateRight) {
    fcntl(com1.near, F_SETFL, fcntl(com1.near, F_GETFL) | O_NONBLOCK);
    size_t filler = 0;
    for (char junk[4096] = {}; write(com1.near, junk, sizeof junk) > 0;)
        filler += sizeof junk;
    for (ssize_t n; (n = write(com1.near, "", 1)) > 0;)
        filler += static_cast<size_t>(n);
    Bytes flood = times(cmd(DO, TTYPE), 50) + times(cmd(DONT, BINARY) + cmd(DO, BINARY), 2000) +
                  times(cmd(WILL, NAWS) + cmd(WONT, SGA) + cmd(WILL, SGA), 700) + cmd(DONT, ECHO);
    com1.send(flood);
    Bytes got;
    for (int i = 0; i < 400; ++i) {
        pump();
        got += com1.take();
    }
    ASSERT_GE(got.size(), filler);
    Bytes told = got.substr(filler);
    EXPECT_EQ(told.size() % 3, 0u);
    // The last word on each option, as the peer reads it.
    std::map<Bytes, char> last;
    for (size_t i = 0; i + 2 < told.size(); i += 3) {
        ASSERT_EQ(told[i], IAC) << "at " << i;
        bool ours = told[i + 1] == WILL || told[i + 1] == WONT;
        last[Bytes(ours ? "us " : "him ") + told[i + 2]] = told[i + 1];
    }
    EXPECT_EQ(last["us " + BINARY], WILL);
    EXPECT_EQ(last["him " + SGA], DO);
    EXPECT_EQ(last["us " + TTYPE], WONT);
    EXPECT_EQ(last["him " + NAWS], DONT);
    EXPECT_EQ(last.count("us " + ECHO), 0u) << "our request was refused before it left";
    EXPECT_LT(told.size(), 100u) << "answers coalesce";
    put(Bytes{'\r', NUL});
    EXPECT_EQ(sent(2), (Bytes{'\r', NUL})) << "binary is on again";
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
    Bytes want = STARTUP;
    for (char c : data)
        want += c == IAC ? Bytes{IAC, IAC} : Bytes(1, c);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

} // namespace
