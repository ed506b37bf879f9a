// The batch sender against a scripted receiver.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine_fixture.h"
#include "wire.h"
#include "ymodem/ym_plan.h"

namespace {

using SendTest = EngineTest;

std::vector<Report> sent_blocks(uint32_t from, uint32_t to) {
    std::vector<Report> r;
    for (uint32_t k = from; k <= to; k++)
        r.push_back({3, "Sent block ", k});
    return r;
}

template <typename... V> std::vector<Report> join(V... parts) {
    std::vector<Report> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

// Data of the blocks of frames [from, to) joined.
std::string joined_data(const std::vector<Frame>& f, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; i++)
        s.append(f[i].data.begin(), f[i].data.end());
    return s;
}

TEST_F(SendTest, YmodemGOneFileReportsAndWire) {
    use_row(YM_PRESET_YMODEM_G);
    std::string data = random_bytes(2500, 1);
    write_file("data.bin", data);
    peer().send('G').take_frames(1, 2).send('G').take_frames(7, 2).send(ACK);
    ASSERT_EQ(ym_send_file("data.bin", record_progress), 1);
    EXPECT_EQ(
        reports(),
        join(
            std::vector<Report>{
                {2, "data.bin", 6}, {5, "NAK   ", 0}, {3, "Sent block ", 0}, {5, "NAK   ", 1}},
            sent_blocks(1, 6),
            std::vector<Report>{{1, "Sent EOT", 10}, {4, "ACK   ", 7}, {0, "End of file", 1}}));
    std::vector<Frame> f = parse_frames(wire(), 0, 2);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0].start, SOH);
    EXPECT_EQ(f[0].number, 0);
    std::string text(f[0].data.begin(), f[0].data.end());
    EXPECT_EQ(text.substr(0, 9), std::string("data.bin\0", 9));
    EXPECT_EQ(text.substr(9, 5), "2500 ");
    for (int i = 0; i < 7; i++) {
        EXPECT_TRUE(f[i].block && f[i].complement_ok && f[i].check_ok) << i;
        EXPECT_EQ(f[i].number, i);
        EXPECT_EQ(f[i].start, i == 1 || i == 2 ? STX : SOH) << i;
    }
    EXPECT_EQ(f[7].start, EOT);
    std::string sent = joined_data(f, 1, 7);
    EXPECT_EQ(sent.substr(0, 2500), data);
    EXPECT_EQ(sent.substr(2500), std::string(60, SUB));
}

// A start character is answered at once: the block it asks for goes out before the next clock
// tick, not after a sleep until it (on the virtual clock no time passes in between).
TEST_F(SendTest, StartCharacterIsAnsweredWithinTheSameTick) {
    use_row(YM_PRESET_YMODEM_G);
    write_file("data.bin", random_bytes(2500, 9));
    std::vector<uint64_t> asked, sent;
    report_log.answer = [&](const Report& r) -> uint16_t {
        if (r.kind == 5) asked.push_back(clock_now_ns());
        if (r.kind == 3 && r.value <= 1) sent.push_back(clock_now_ns());
        return 1;
    };
    peer().send('G').take_frames(1, 2).send('G').take_frames(7, 2).send(ACK);
    ASSERT_EQ(ym_send_file("data.bin", record_progress), 1);
    ASSERT_EQ(asked.size(), 2u);
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; i++)
        EXPECT_LT(sent[i] - asked[i], 54'000'000u) << "block " << i;
}

TEST_F(SendTest, YmodemGBatchEnd) {
    use_row(YM_PRESET_YMODEM_G);
    peer().send('G').take_frames(1, 2).send('G');
    ASSERT_EQ(ym_send_file("", record_progress), 1);
    EXPECT_EQ(reports(), (std::vector<Report>{
                             {5, "NAK   ", 0}, {3, "Sent block ", 0}, {0, "End of file", 1}}));
    std::vector<Frame> f = parse_frames(wire(), 0, 2);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].number, 0);
    EXPECT_EQ(f[0].data, Bytes(128, 0));
    EXPECT_TRUE(f[0].check_ok);
}

TEST_F(SendTest, BatchEndWithoutAnswerStillSucceedsAfterFiveSeconds) {
    use_row(YM_PRESET_YMODEM_G);
    peer().send('G');
    uint64_t t0 = clock_now_ns();
    ASSERT_EQ(ym_send_file("", record_progress), 1);
    uint64_t waited = clock_now_ns() - t0;
    EXPECT_GE(waited, 4'900'000'000u);
    EXPECT_LT(waited, 6'000'000'000u);
}

// The block plan on the wire, with 1024-byte blocks (row 6) and the file bytes in them.
struct WirePlan {
    uint32_t size;
    std::vector<uint8_t> starts; // start bytes of data blocks 1..N
};

void PrintTo(const WirePlan& c, std::ostream* os) {
    *os << c.size << " bytes";
}

class SendPlan : public EngineTest, public ::testing::WithParamInterface<WirePlan> {};

TEST_P(SendPlan, DataBlocksFollowThePlan) {
    const WirePlan& c = GetParam();
    use_row(YM_PRESET_YMODEM_G);
    std::string data = random_bytes(c.size, c.size);
    write_file("plan.bin", data);
    size_t n = c.starts.size();
    peer().send('G').take_frames(1, 2).send('G').take_frames(n + 1, 2).send(ACK);
    ASSERT_EQ(ym_send_file("plan.bin", record_progress), 1);
    EXPECT_EQ(reports().front(), (Report{2, "plan.bin", static_cast<uint32_t>(n)}));
    std::vector<Frame> f = parse_frames(wire(), 0, 2);
    ASSERT_EQ(f.size(), n + 2);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(f[i + 1].start, c.starts[i]) << "block " << i + 1;
    EXPECT_EQ(f[n + 1].start, EOT);
    std::string sent = joined_data(f, 1, n + 1);
    EXPECT_EQ(sent.substr(0, c.size), data);
    EXPECT_EQ(sent.substr(c.size), std::string(sent.size() - c.size, SUB));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendPlan,
                         ::testing::Values(WirePlan{2500, {STX, STX, SOH, SOH, SOH, SOH}},
                                           WirePlan{3000, {STX, STX, STX}},
                                           WirePlan{2944,
                                                    {STX, STX, SOH, SOH, SOH, SOH, SOH, SOH, SOH}},
                                           WirePlan{1024, {STX}}, WirePlan{1000, {STX}},
                                           WirePlan{100, {SOH}}, WirePlan{0, {}}));

TEST_F(SendTest, MissingFileAndWildcardPathAreNotFound) {
    use_row(YM_PRESET_YMODEM_G);
    write_file("one.txt", "x");
    for (const char* path : {"absent.txt", "*.txt"}) {
        report_log = ReportLog{};
        size_t before = wire().size();
        EXPECT_EQ(ym_send_file(path, record_progress), 0) << path;
        EXPECT_EQ(reports(), (std::vector<Report>{{0, "Unable to find/open file", 0}})) << path;
        // The error exit put the cancel sequence on the line.
        settle_wire(before + 10);
        EXPECT_EQ(Bytes(wire().begin() + before, wire().end()), cancel_sequence()) << path;
    }
}

TEST_F(SendTest, StreamingSenderIgnoresCAndTimesOut) {
    use_row(YM_PRESET_YMODEM_G);
    write_file("a.txt", "abc");
    peer().send('C').send('C');
    uint64_t t0 = clock_now_ns();
    EXPECT_EQ(ym_send_file("a.txt", record_progress), 0);
    EXPECT_GE(clock_now_ns() - t0, 59'900'000'000u); // 600 tenths in whole ticks
    EXPECT_EQ(reports().back(), (Report{0, "Time-out", 4}));
    EXPECT_EQ(reports().size(), 2u); // the file, then the time-out
}

TEST_F(SendTest, LoneCanIsIgnoredAndCanCanCancels) {
    use_row(YM_PRESET_YMODEM_G);
    write_file("big.bin", random_bytes(200000, 3));
    // A lone CAN before the start, then the stream; the receiver then cancels.
    peer().send(CAN).send('G').take_frames(1, 2).send('G').take(5000).send(Bytes{CAN, CAN});
    EXPECT_EQ(ym_send_file("big.bin", record_progress), 0);
    EXPECT_EQ(reports().back(), (Report{0, "Cancelled by remote", 3}));
    settle_wire(0);
    Bytes w = wire();
    ASSERT_GE(w.size(), 10u);
    EXPECT_EQ(Bytes(w.end() - 10, w.end()), cancel_sequence());
}

TEST_F(SendTest, OperatorCancelOnAReport) {
    use_row(YM_PRESET_YMODEM_G);
    write_file("a.bin", random_bytes(5000, 4));
    report_log.answer = [](const Report& r) { return r.kind == 3 && r.value == 2 ? 0 : 1; };
    peer().send('G').take_frames(1, 2).send('G');
    EXPECT_EQ(ym_send_file("a.bin", record_progress), 0);
    EXPECT_EQ(reports().back(), (Report{0, "Cancelled by operator", 2}));
    EXPECT_EQ(reports()[reports().size() - 2], (Report{3, "Sent block ", 2}));
}

TEST_F(SendTest, LostCarrierMidStream) {
    use_row(YM_PRESET_YMODEM_G);
    write_file("a.bin", random_bytes(300000, 5));
    peer().send('G').take_frames(1, 2).send('G').take(20000).hang_up();
    EXPECT_EQ(ym_send_file("a.bin", record_progress), 0);
    EXPECT_EQ(reports().back(), (Report{0, "Lost carrier", 1}));
}

TEST_F(SendTest, StopAndWaitResendsOnNakAndCountsAcks) {
    use_row(4); // YMODEM batch: header block, 1024-byte blocks, an ACK for each
    std::string data = random_bytes(2048, 6);
    write_file("sw.bin", data);
    peer()
        .send('C')
        .take_frames(1, 2)
        .send(ACK)
        .send('C')
        .take_frames(1, 2)
        .send(NAK) // block 1 again
        .take_frames(1, 2)
        .send(ACK)
        .take_frames(1, 2)
        .send(ACK)
        .take_frames(1, 2) // EOT
        .send(ACK);
    ASSERT_EQ(ym_send_file("sw.bin", record_progress), 1);
    std::vector<Frame> f = parse_frames(wire(), 0, 2);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[1].number, 1);
    EXPECT_EQ(f[2].number, 1);
    EXPECT_EQ(f[1].data, f[2].data); // read again from the file
    EXPECT_EQ(f[3].number, 2);
    EXPECT_EQ(f[4].start, EOT);
    EXPECT_EQ(joined_data(f, 2, 4), data);
    std::vector<Report> acks;
    for (const Report& r : reports())
        if (r.kind == 4 || r.kind == 5) acks.push_back(r);
    EXPECT_EQ(acks, (std::vector<Report>{{5, "NAK   ", 0},
                                         {4, "ACK   ", 0},
                                         {5, "NAK   ", 1},
                                         {5, "NAK   ", 1},
                                         {4, "ACK   ", 1},
                                         {4, "ACK   ", 2},
                                         {4, "ACK   ", 3}}));
}

TEST_F(SendTest, ReceiverThatNeverStopsAskingEndsWithTooManyErrors) {
    use_row(4);
    write_file("a.bin", "hello");
    for (int i = 0; i < 11; i++)
        peer().send('C').take_frames(1, 2);
    EXPECT_EQ(ym_send_file("a.bin", record_progress), 0);
    EXPECT_EQ(reports().back(), (Report{0, "Too many errors", 5}));
    int naks = 0;
    for (const Report& r : reports())
        naks += r.kind == 5;
    EXPECT_EQ(naks, 11);
}

// Numbered acknowledgements open the window: the sender runs ahead and goes back on a numbered
// NAK.
TEST_F(SendTest, NumberedAcksOpenTheWindowOfRowZero) {
    use_row(0); // XMODEM, window 4
    std::string data = random_bytes(128 * 8, 7);
    write_file("w.bin", data);
    auto numbered = [](uint8_t b, uint8_t n) { return Bytes{b, n, static_cast<uint8_t>(~n)}; };
    peer()
        .send(numbered('C', 1))
        .take_frames(4, 2)      // blocks 1-4 without waiting
        .send(numbered(ACK, 2)) // 1 and 2 acknowledged: 5 and 6 may go
        .take_frames(2, 2)
        .send(numbered('C', 4)) // block 4 again, and on from there while acked + 4 allows
        .take_frames(3, 2)      // 4, 5, 6
        .send(numbered(ACK, 6))
        .take_frames(3, 2) // 7, 8 and the EOT
        .send(numbered(ACK, 9));
    ASSERT_EQ(ym_send_file("w.bin", record_progress), 1) << ::testing::PrintToString(reports());
    std::vector<Frame> f = parse_frames(wire(), 0, 2);
    std::vector<int> numbers;
    for (const Frame& fr : f)
        numbers.push_back(fr.block ? fr.number : -fr.start);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 4, 5, 6, 7, 8, -EOT}));
    EXPECT_EQ(joined_data(f, 6, 11), data.substr(3 * 128));
    EXPECT_EQ(reports().back(), (Report{0, "End of file", 1}));
}

// Row 7: numbered acknowledgements with a window of 0 stop the sender at the first one, and the
// transfer ends with its time-out.
TEST_F(SendTest, RowSevenStopsAtTheFirstNumberedRequest) {
    use_row(7);
    write_file("a.bin", "hello");
    peer().send(Bytes{'C', 0, 0xFF});
    EXPECT_EQ(ym_send_file("a.bin", record_progress), 0);
    EXPECT_EQ(reports().back(), (Report{0, "Time-out", 4}));
    settle_wire(0);
    EXPECT_EQ(wire(), cancel_sequence()); // no block went out
}

// Header kind 3 (row 7 met by plain requests): size, seconds since 1970, name, the sending
// program's name, flag 0; SOH with the transfer's CRC.
TEST_F(SendTest, SecondsStampHeader) {
    use_row(7);
    write_file("stamp.txt", "0123456789");
    struct timespec times[2] = {{645453000, 0}, {645453000, 0}};
    utimensat(AT_FDCWD, (dir + "/stamp.txt").c_str(), times, 0);
    peer().send('C').take_frames(1, 2).send(ACK).take_frames(1, 2).send(ACK).take(1).send(ACK);
    ASSERT_EQ(ym_send_file("stamp.txt", record_progress), 1);
    std::vector<Frame> f = parse_frames(wire(), 0, 2);
    ASSERT_EQ(f.size(), 3u);
    ASSERT_TRUE(f[0].block && f[0].check_ok);
    EXPECT_EQ(f[0].start, SOH);
    Bytes h = f[0].data;
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 8), (Bytes{10, 0, 0, 0, 0xC8, 0xD4, 0x78, 0x26}));
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 25),
              std::string("stamp.txt\0\0\0\0\0\0\0\0", 17));
    EXPECT_EQ(std::string(h.begin() + 25, h.begin() + 42),
              std::string("Brevanthol\0\0\0\0\0\0\0", 17));
    EXPECT_EQ(Bytes(h.begin() + 42, h.end()), Bytes(86, 0));
    EXPECT_EQ(std::string(f[1].data.begin(), f[1].data.begin() + 10), "0123456789");
}

// Answers the sender's name exchange as a receiver would, keeping the characters.
void answer_name_exchange(ScriptPeer& p, std::string* spelled) {
    p.send(NAK).take_until(ACK).take(1);
    for (int i = 0; i < 10; i++)
        p.send(ACK).take(1);
    p.send(ACK).take(1).then([spelled](ScriptPeer& q) {
        const Bytes& r = q.received();
        std::string chars(r.end() - 12, r.end() - 1);
        if (spelled) *spelled = chars;
        uint8_t sum = SUB;
        for (char c : chars)
            sum = static_cast<uint8_t>(sum + c);
        q.queue(Bytes{sum});
        return true;
    });
    p.take_until(ACK);
}

// Row 3: the name exchange, then a SYN header block of kind 2 with the 8-bit sum; a receiver
// that keeps asking for it has it given up after the 4th request and gets block 1.
TEST_F(SendTest, NameExchangeThenDosStampHeaderGivenUpAfterFourRequests) {
    use_row(3);
    write_file("FOO.TXT", "dos stamp");
    struct timespec times[2] = {{645453000, 0}, {645453000, 0}};
    utimensat(AT_FDCWD, (dir + "/FOO.TXT").c_str(), times, 0);
    std::string spelled;
    answer_name_exchange(peer(), &spelled);
    size_t after_exchange = 0;
    peer().then([&](ScriptPeer& p) {
        after_exchange = p.cursor;
        return true;
    });
    for (int i = 0; i < 3; i++)
        peer().send(NAK).take_frames(1, 1);
    peer().send(NAK).take_frames(1, 1).send(ACK).take(1).send(ACK);
    ASSERT_EQ(ym_send_file("FOO.TXT", record_progress), 1);
    EXPECT_EQ(spelled, "FOO     TXT");
    std::vector<Frame> f = parse_frames(wire(), after_exchange, 1);
    ASSERT_EQ(f.size(), 5u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(f[i].start, SYN);
        EXPECT_TRUE(f[i].check_ok);
    }
    Bytes h = f[0].data;
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 4), (Bytes{9, 0, 0, 0}));
    // DOS time 12:30:00 = 63C0h, date 15 June 1990 = 14CFh, little-endian.
    EXPECT_EQ(Bytes(h.begin() + 4, h.begin() + 8), (Bytes{0xC0, 0x63, 0xCF, 0x14}));
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 24), "FOO.TXT         ");
    EXPECT_EQ(h[24], 0);
    EXPECT_EQ(std::string(h.begin() + 25, h.begin() + 35), "Brevanthol");
    EXPECT_EQ(h[41], 1);
    EXPECT_EQ(f[3].start, SOH);
    EXPECT_EQ(f[3].number, 1);
    EXPECT_EQ(f[4].start, EOT);
}

TEST_F(SendTest, NameExchangeRestartsOnABadEchoAndGivesUpAfterTwenty) {
    use_row(2);
    write_file("ABCDEFGH.TXT", "x");
    // One bad echo: the sender says "u" and starts again on the next NAK.
    peer().send(NAK).take_until(ACK).take(1).send(ACK).take(1).send('x').take_until('u');
    std::string spelled;
    answer_name_exchange(peer(), &spelled);
    peer().send('C').take_frames(1, 2).send(ACK).take(1).send(ACK);
    ASSERT_EQ(ym_send_file("ABCDEFGH.TXT", record_progress), 1);
    EXPECT_EQ(spelled, "ABCDEFGHTXT");

    report_log = ReportLog{};
    for (int i = 0; i < 20; i++)
        peer().send(NAK).take_until(ACK).take(1).send('x').take_until('u');
    EXPECT_EQ(ym_send_file("ABCDEFGH.TXT", record_progress), 0);
    EXPECT_EQ(reports(), (std::vector<Report>{{0, "Too many errors", 5}}));
}

// With header kind 0 and the name exchange, the batch end is a lone EOT after the first request.
TEST_F(SendTest, NameExchangeBatchEndIsALoneEot) {
    use_row(2);
    peer().send(NAK);
    ASSERT_EQ(ym_send_file("", record_progress), 1);
    EXPECT_EQ(reports(),
              (std::vector<Report>{{5, "NAK   ", 0}, {1, "Sent EOT", 10}, {0, "End of file", 1}}));
    settle_wire(1);
    EXPECT_EQ(wire(), Bytes{EOT});
}

} // namespace

namespace {

// On a slow line the EOT waits behind a full send ring; its 20-second wait for the ACK starts
// once the ring has drained, not when the EOT was queued.
class PacedSend : public EngineTest {
  protected:
    void SetUp() override {
        setenv("KSZ_PACE", "1", 1);
        EngineTest::SetUp();
        unsetenv("KSZ_PACE");
        port_set_line(2400, 8, 0, 1); // 240 bytes a second: the 10240-byte ring holds ~43 s
    }
};

TEST_F(PacedSend, EotAckWaitStartsWhenTheRingHasDrained) {
    use_row(YM_PRESET_YMODEM_G);
    std::string data = random_bytes(30000, 13);
    write_file("slow.bin", data);
    size_t frames = ym_plan_make(30000, true).count + 1; // data blocks and the EOT
    peer().send('G').take_frames(1, 2).send('G').take_frames(frames, 2).send(ACK);
    uint64_t t0 = clock_now_ns();
    ASSERT_EQ(ym_send_file("slow.bin", record_progress), 1) << reports().back();
    // The whole file crossed at the line's pace: far longer than the 20 seconds.
    EXPECT_GT(clock_now_ns() - t0, 100'000'000'000u);
}

TEST_F(SendTest, StreamingWithoutHeaderStartsOnTheFirstG) {
    use_row(5);
    std::string data = random_bytes(2500, 9);
    write_file("x.bin", data);
    peer().send('G').take_frames(7, 2).send(ACK);
    ASSERT_EQ(ym_send_file("x.bin", record_progress), 1) << ::testing::PrintToString(reports());
}
} // namespace

namespace {

// A file-information text longer than 128 bytes goes out in a 1024-byte block 0.
TEST_F(SendTest, LongNameHeaderGoesOutIn1024ByteBlockZero) {
    use_row(YM_PRESET_YMODEM_G);
    std::string name = std::string(150, 'n') + ".txt";
    write_file(name, "long");
    peer().send('G').take_frames(1, 2).send('G').take_frames(2, 2).send(ACK);
    ASSERT_EQ(ym_send_file(name.c_str(), record_progress), 1);
    std::vector<Frame> f = parse_frames(wire(), 0, 2);
    ASSERT_GE(f.size(), 1u);
    EXPECT_EQ(f[0].start, STX);
    EXPECT_EQ(f[0].number, 0);
    EXPECT_TRUE(f[0].check_ok);
    EXPECT_EQ(std::string(f[0].data.begin(), f[0].data.begin() + 155), name + '\0');
}

// Sizes travel in 32 bits: a file of 4 GiB or more is refused like one that cannot be opened.
TEST_F(SendTest, FileOfFourGiBIsRefused) {
    use_row(YM_PRESET_YMODEM_G);
    write_file("huge.bin", "");
    std::error_code ec;
    std::filesystem::resize_file(dir + "/huge.bin", 4ull << 30, ec); // sparse
    if (ec) GTEST_SKIP() << "no sparse 4 GiB file here: " << ec.message();
    EXPECT_EQ(ym_send_file("huge.bin", record_progress), 0);
    EXPECT_EQ(reports(), (std::vector<Report>{{0, "Unable to find/open file", 0}}));
}

} // namespace
