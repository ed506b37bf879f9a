// The batch receiver and its block reader against a scripted sender.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>

#include "common/receive_traps.h"
#include "engine_fixture.h"
#include "wire.h"

namespace {

using RecvTest = EngineTest;

constexpr uint32_t STAMP = 645453000; // 15 June 1990 12:30:00, octal 4636152310

// The size is written in decimal and the date in octal, so every header made here carries STAMP.
// Fields in extra need their own leading blank, as in " 3 50000".
Bytes header(const std::string& name, uint32_t size, const std::string& extra = "") {
    return make_block(SOH, 0, info_text(name, std::to_string(size) + " 4636152310 0 0" + extra),
                      true);
}

// Returns -1 for a missing file, which cannot be mistaken for STAMP.
int64_t mtime_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtime;
}

// Both ends are included: accepted(1, 7) gives seven reports with the values 1 to 7.
std::vector<Report> accepted(uint32_t from, uint32_t to) {
    std::vector<Report> r;
    for (uint32_t k = from; k <= to; k++)
        r.push_back({8, "", k});
    return r;
}

// Appends the parts in argument order, so an expected log can mix literal reports with a run from
// accepted().
template <typename... V> std::vector<Report> join(V... parts) {
    std::vector<Report> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

TEST_F(RecvTest, YmodemGOneFileReportsSizeCutAndDate) {
    use_row(YM_PRESET_YMODEM_G);
    // 2500 bytes go out as 1024 + 1024 + 4 * 128 = 2560, so the last block holds 60 bytes of
    // padding that the announced size must cut off. The kind 9 report counts in units of 1024
    // bytes, rounded up: 3.
    std::string data = random_bytes(2500, 11);
    peer()
        .take_until('G')
        .send(header("foo.txt", 2500))
        .take_until('G')
        .send(data_blocks(data, {1024, 1024, 128, 128, 128, 128}, true))
        .send(EOT)
        .take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_EQ(reports(),
              join(std::vector<Report>{{7, "Init", 1}, {8, "Init", 1}, {9, "foo.txt", 3}},
                   accepted(1, 7), std::vector<Report>{{0, "End of file", 1}}));
    EXPECT_EQ(read_file("foo.txt"), data);
    EXPECT_EQ(mtime_of(dir + "/foo.txt"), STAMP);
    // The line: "G", "G" after the header, the ACK of the EOT; nothing else.
    settle_wire(3);
    EXPECT_EQ(wire(), (Bytes{'G', 'G', ACK}));
}

// A block 0 of zeros holds no name and ends the batch. The call returns 0 as it does for a
// failure, so only the "No more files" report tells the two apart.
TEST_F(RecvTest, YmodemGBatchEnd) {
    use_row(YM_PRESET_YMODEM_G);
    peer().take_until('G').send(make_block(SOH, 0, Bytes(128, 0), true)).take_until('G');
    EXPECT_EQ(ym_receive("", record_progress), 0);
    EXPECT_EQ(reports(),
              (std::vector<Report>{{7, "Init", 1}, {8, "Init", 1}, {1, "No more files", 2}}));
    settle_wire(2);
    EXPECT_EQ(wire(), (Bytes{'G', 'G'})); // no cancel sequence
}

// An empty file in a batch is a file: it is kept with its date and the batch goes on.
TEST_F(RecvTest, EmptyFileInABatchIsKeptAndTheBatchGoesOn) {
    use_row(YM_PRESET_YMODEM_G);
    // The old contents show that an empty file really replaces what was there: if the receiver
    // left the file alone, the read below would still find them.
    write_file("empty.txt", "old contents");
    peer().take_until('G').send(header("empty.txt", 0)).take_until('G').send(EOT).take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_EQ(reports().back(), (Report{0, "End of file", 1}));
    EXPECT_TRUE(exists("empty.txt"));
    EXPECT_EQ(read_file("empty.txt"), "");
    EXPECT_EQ(mtime_of(dir + "/empty.txt"), STAMP);

    // One call receives one file, so the rest of the batch needs a second call. The log is cleared
    // because reports would otherwise pile up over both calls.
    report_log = ReportLog{};
    std::string data = "second file";
    peer()
        .take_until('G')
        .send(header("next.txt", static_cast<uint32_t>(data.size())))
        .take_until('G')
        .send(data_blocks(data, {128}, true))
        .send(EOT)
        .take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_EQ(read_file("next.txt"), data);
}

TEST_F(RecvTest, EotBeforeAnyBlockEndsTheBatchAskingTwiceWithoutStreaming) {
    use_row(4);
    // Without streaming, the first EOT is only answered with another 'C', since a single byte may
    // be line noise. The second one is believed and gets the ACK.
    peer().take_until('C').send(EOT).take_until('C').send(EOT).take_until(ACK);
    EXPECT_EQ(ym_receive("", record_progress), 0);
    EXPECT_EQ(reports(),
              (std::vector<Report>{
                  {7, "Init", 1}, {7, "EOT", 1}, {8, "EOT", 1}, {1, "No more files", 2}}));
}

TEST_F(RecvTest, BatchCountersAnnouncedInTheHeader) {
    use_row(YM_PRESET_YMODEM_G);
    peer()
        .take_until('G')
        .send(header("a.txt", 3, " 3 50000"))
        .take_until('G')
        .send(data_blocks("abc", {128}, true))
        .send(EOT)
        .take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    // The two extra fields come as one report of their own, the first as its value and the second
    // as its text, ahead of the kind 9 report for the file.
    EXPECT_EQ(reports()[2], (Report{11, "50000", 3}));
    EXPECT_EQ(reports()[3], (Report{9, "a.txt", 1}));
}

TEST_F(RecvTest, HeaderRepeatedBeforeDataIsReadAgainWithoutSecondCreate) {
    use_row(4);
    // 200 bytes need two 128-byte blocks, so 56 bytes of padding have to be cut from the end.
    std::string data = quiet_bytes(200, 1);
    peer()
        .take_until('C')
        .send(header("twice.txt", 200))
        .take_until(ACK)
        .take_until('C')
        .send(header("twice.txt", 200)) // its ACK was lost
        .take_until(ACK)
        .take_until('C')
        .send(data_blocks(data, {128, 128}, true))
        .send(EOT)
        .take_until('C')
        .send(EOT)
        .take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_EQ(read_file("twice.txt"), data);
    // The kind 9 report announces the file being opened, so counting these reports shows whether
    // the second header opened it again.
    int creates = 0;
    for (const Report& r : reports())
        creates += r.kind == 9;
    EXPECT_EQ(creates, 1);
}

// Around expected_block 5: 6-105 are future blocks (noticed, ignored), 106 and 3 duplicates
// (acknowledged, not stored).
TEST_F(RecvTest, FutureBlocksAndDuplicatesAroundFive) {
    use_row(4);
    std::string data = quiet_bytes(128 * 6, 2);
    // The file has only six blocks, so higher numbers wrap round to real contents: 106 takes (106
    // - 1) % 6 = 3, the data of block 4. Storing such a block would make the file differ from
    // data.
    auto blk = [&](uint32_t n) {
        std::string part = data.substr(((n - 1) % 6) * 128, 128);
        return make_block(SOH, n, Bytes(part.begin(), part.end()), true);
    };
    peer().take_until('C').send(header("f.bin", 128 * 6)).take_until(ACK).take_until('C');
    for (uint32_t n = 1; n <= 4; n++)
        peer().send(blk(n)).take_until(ACK);
    size_t acks_before = 0;
    // This step runs inside ym_receive, once the ACK of block 4 has been taken. It notes the
    // position on the wire from which the answers are compared below, and it holds acks_before by
    // reference, so the variable must outlive the call.
    peer().then([&](ScriptPeer& p) {
        acks_before = p.cursor;
        return true;
    });
    // The script does not wait here, as waiting for an answer that never comes would stall it. An
    // unwanted answer would be skipped by take_until but still shows up in the comparison of the
    // wire at the end.
    peer().send(blk(6)).send(blk(105)); // ignored: no answer
    peer().send(blk(106)).take_until(ACK).send(blk(3)).take_until(ACK);
    peer().send(blk(5)).take_until(ACK).send(blk(6)).take_until(ACK);
    peer().send(EOT).take_until('C').send(EOT).take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_EQ(read_file("f.bin"), data);
    std::vector<Report> notes;
    for (const Report& r : reports())
        if (r.kind == 1 || (r.kind == 8 && r.text == "Dup")) notes.push_back(r);
    // A "Dup" report carries the block still awaited, 5, and not the number that arrived, 106 or
    // 3.
    EXPECT_EQ(notes,
              (std::vector<Report>{
                  {1, "Future block", 12}, {1, "Future block", 12}, {8, "Dup", 5}, {8, "Dup", 5}}));
    // Exactly one ACK per duplicate, one per new block and the EOT's: none for future blocks.
    settle_wire(0);
    Bytes after(wire().begin() + acks_before, wire().end());
    EXPECT_EQ(after, (Bytes{ACK, ACK, ACK, ACK, 'C', ACK}));
}

// With expected_block 300 (number byte 44): 45-255 are future blocks, 0-43 duplicates. Block 256
// went by as number 0 and was stored as data.
TEST_F(RecvTest, FutureAndDuplicatesAroundThreeHundredAndBlock256) {
    use_row(0); // no header: 128-byte blocks into RECEIVE.$$$
    std::string data = random_bytes(128 * 300, 12);
    // With ok_data false the block has a valid number and check but other contents, so storing it
    // by mistake would spoil the comparison of the file.
    auto blk = [&](uint32_t n, bool ok_data = true) {
        std::string part = ok_data ? data.substr((n - 1) * 128, 128) : quiet_bytes(128, 5);
        return make_block(SOH, n, Bytes(part.begin(), part.end()), true);
    };
    peer().take_until('C');
    // Block numbers are one byte on the line: after 255 comes 0 for block 256, and the loop ends
    // with 299, sent as 43. The receiver then waits for 300, sent as 44.
    for (uint32_t n = 1; n <= 299; n++)
        peer().send(blk(n)).take_until(ACK);
    // These are the two ends of the future range, 45 and 255. Neither is answered, so the script
    // goes straight on.
    peer().send(blk(45, false)).send(blk(255, false));
    peer().send(blk(256, false)).take_until(ACK); // number 0: a duplicate now
    // 299 goes out as 43, the highest number that still counts as a duplicate.
    peer().send(blk(256 + 43, false)).take_until(ACK);
    peer().send(blk(300)).take_until(ACK);
    peer().send(EOT).take_until('C').send(EOT).take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    // No header announced a size, but 300 whole blocks hold exactly the data, so there is no
    // padding to allow for.
    EXPECT_EQ(read_file("RECEIVE.$$$"), data);
    int future = 0, dups = 0;
    for (const Report& r : reports()) {
        future += r.kind == 1 && r.value == 12;
        dups += r.kind == 8 && r.text == "Dup";
    }
    EXPECT_EQ(future, 2);
    EXPECT_EQ(dups, 2);
    EXPECT_EQ(reports()[2], (Report{9, "RECEIVE.$$$", 0}));
}

// Before the first good block the 4th error switches to NAK requests; the 11th ends the call.
TEST_F(RecvTest, SumFallbackFromTheFourthErrorThenTooManyErrors) {
    use_row(4);
    // No script is set, so every request meets silence. Errors 1 to 10 are each reported as "Time"
    // and the 11th as the final error.
    EXPECT_EQ(ym_receive("", record_progress), 0);
    std::vector<Report> expect{{7, "Init", 1}};
    for (int i = 0; i < 10; i++)
        expect.push_back({7, "Time", 1});
    expect.push_back({0, "Too many errors", 5});
    EXPECT_EQ(reports(), expect);
    settle_wire(0);
    // The first request and those after errors 1 to 3 are 'C'; from the 4th error on they are NAK.
    // That makes 4 + 7 = 11 requests, one for each error.
    Bytes want{'C', 'C', 'C', 'C', NAK, NAK, NAK, NAK, NAK, NAK, NAK};
    Bytes c = cancel_sequence();
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(wire(), want);
}

TEST_F(RecvTest, AfterTheFirstGoodBlockRequestsStayCrc) {
    use_row(4);
    // Only the header arrives and then the sender falls silent. The header already counts as a
    // good block, so the fallback to NAK no longer applies.
    peer().take_until('C').send(header("h.txt", 10)).take_until(ACK);
    EXPECT_EQ(ym_receive("", record_progress), 0);
    EXPECT_EQ(reports().back(), (Report{0, "Too many errors", 5}));
    settle_wire(0);
    Bytes w = wire();
    // C, ACK of the header, the data-start C, then ten requests, all C.
    Bytes want{'C', ACK, 'C'};
    want.insert(want.end(), 10, 'C');
    // The last ten bytes are the cancel sequence and are left out of the comparison.
    EXPECT_EQ(Bytes(w.begin(), w.end() - 10), want);
}

// A SYN block carries the 8-bit sum even while the receiver asks for CRC-16.
TEST_F(RecvTest, SynHeaderIsCheckedBySum) {
    use_row(4);
    Bytes h(128, 0);
    h[0] = 5;                                           // size
    // The time and date are packed words, low byte first: 0x63C0 is 12 << 11 | 30 << 5 and 0x14CF
    // is 10 << 9 | 6 << 5 | 15, with years counted from 1980.
    h[4] = 0xC0, h[5] = 0x63, h[6] = 0xCF, h[7] = 0x14; // 12:30:00, 15 June 1990
    std::string name = "SYN.TXT";
    std::copy(name.begin(), name.end(), h.begin() + 8);
    // The name is padded with blanks up to offset 24. The receiver has to strip these nine blanks,
    // or the file would not be found as SYN.TXT below.
    std::fill(h.begin() + 8 + name.size(), h.begin() + 24, ' ');
    std::string prog = "Brevanthol";
    std::copy(prog.begin(), prog.end(), h.begin() + 25);
    h[41] = 1;
    Bytes crc_form = make_block(SYN, 0, h, true); // make_block gives SYN the sum
    // Three bytes of start and number, 128 of data and one of sum make 132; a CRC-16 would give
    // 133. This confirms that the block really tests the sum.
    ASSERT_EQ(crc_form.size(), 132u);
    Bytes bad = crc_form;
    bad.back() ^= 0xFF;
    // After the first EOT the script takes one byte whatever it is, so it does not depend on which
    // request character the receiver uses there.
    peer()
        .take_until('C')
        .send(bad) // wrong sum: "Chk", asked again with NAK (the block began with SYN)
        .take_until(NAK)
        .send(crc_form)
        .take_until(ACK)
        .send(data_blocks("hello", {128}, true))
        .take_until(ACK)
        .send(EOT)
        .take(1)
        .send(EOT)
        .take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_EQ(read_file("SYN.TXT"), "hello");
    EXPECT_EQ(mtime_of(dir + "/SYN.TXT"), STAMP);
    std::vector<Report> r = reports();
    EXPECT_EQ(r[1], (Report{7, "Chk", 1}));
    EXPECT_NE(std::find(r.begin(), r.end(), Report{10, "Brevanthol", 0}), r.end());
}

TEST_F(RecvTest, LoneCanIsIgnoredCanCanCancels) {
    use_row(YM_PRESET_YMODEM_G);
    // The single CAN stands right before the header, where the receiver is looking for the start
    // of a block. It has to be skipped without losing the header behind it.
    peer()
        .take_until('G')
        .send(CAN)
        .send(header("c.txt", 5000))
        .take_until('G')
        .send(data_blocks(quiet_bytes(1024, 3), {1024}, true))
        .send(Bytes{CAN, CAN});
    EXPECT_EQ(ym_receive("", record_progress), 0);
    EXPECT_EQ(reports().back(), (Report{0, "Cancelled by remote", 3}));
    settle_wire(0);
    Bytes w = wire();
    EXPECT_EQ(Bytes(w.end() - 10, w.end()), cancel_sequence());
    // 5000 bytes were announced but the file stays at the 1024 that came; it is neither removed
    // nor filled up.
    EXPECT_EQ(read_file("c.txt"), quiet_bytes(1024, 3)); // what arrived stays
}

// A streaming receiver never asks again once it has a block: any error ends the call.
TEST_F(RecvTest, StreamingErrorAfterTheFirstBlockIsTooManyErrors) {
    use_row(YM_PRESET_YMODEM_G);
    Bytes blocks = data_blocks(quiet_bytes(2048, 4), {1024, 1024}, true);
    blocks.back() ^= 0x55; // block 2's CRC
    peer().take_until('G').send(header("s.txt", 2048)).take_until('G').send(blocks);
    EXPECT_EQ(ym_receive("", record_progress), 0);
    EXPECT_EQ(reports().back(), (Report{0, "Too many errors", 5}));
    settle_wire(0);
    // Two 'G' and then the cancel sequence: no NAK or further 'G' goes out for the bad block, as a
    // streaming sender does not wait for answers and could not go back.
    Bytes want{'G', 'G'};
    Bytes c = cancel_sequence();
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(wire(), want);
    // The good first block is kept. The comparison relies on quiet_bytes giving the same beginning
    // for the same seed whatever the length.
    EXPECT_EQ(read_file("s.txt"), quiet_bytes(1024, 4));
}

TEST_F(RecvTest, LostCarrierKeepsWhatArrived) {
    use_row(YM_PRESET_YMODEM_G);
    std::string data = quiet_bytes(3072, 6);
    // The line drops directly behind the third block, so bytes that have already arrived must be
    // stored before the lost carrier ends the call.
    peer()
        .take_until('G')
        .send(header("cut.txt", 10000))
        .take_until('G')
        .send(data_blocks(data, {1024, 1024, 1024}, true))
        .hang_up();
    EXPECT_EQ(ym_receive("", record_progress), 0);
    EXPECT_EQ(reports().back(), (Report{0, "Lost carrier", 1}));
    EXPECT_EQ(read_file("cut.txt"), data);
}

// Names from the line go through the name rule; one that it refuses is not used.
TEST_F(RecvTest, HostileHeaderNamesGoToTheDefaultName) {
    use_row(YM_PRESET_YMODEM_G);
    const std::vector<std::string> names = {"..", "sub/..", "bad\x01name", "x:", "."};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        report_log = ReportLog{};
        // Every pass writes the same four bytes to the same name. Without the removal, a pass that
        // stored nothing could succeed on the file of the pass before.
        std::filesystem::remove(dir + "/RECEIVE.$$$");
        peer()
            .take_until('G')
            .send(header(name, 4))
            .take_until('G')
            .send(data_blocks("evil", {128}, true))
            .send(EOT)
            .take_until(ACK);
        ASSERT_EQ(ym_receive("", record_progress), 1);
        EXPECT_EQ(read_file("RECEIVE.$$$"), "evil");
        EXPECT_EQ(reports()[2], (Report{9, "RECEIVE.$$$", 1}));
    }
    // A path keeps only its last part, inside the receive directory.
    report_log = ReportLog{};
    peer()
        .take_until('G')
        .send(header("../../etc\\dir/inner.txt", 2))
        .take_until('G')
        .send(data_blocks("ok", {128}, true))
        .send(EOT)
        .take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_EQ(read_file("inner.txt"), "ok");
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir))
        entries += e.is_regular_file();
    // One is RECEIVE.$$$ from the last pass of the loop, the other is inner.txt.
    EXPECT_EQ(entries, 2u);
}

TEST_F(RecvTest, HostileStampHeaderNameGoesToTheDefaultName) {
    // This row reads block 0 in the stamp form: the size is at offset 0 and the name at offset 8,
    // here "..".
    use_row(7);
    Bytes h(128, 0);
    h[0] = 2;
    h[8] = '.', h[9] = '.';
    // With numbered_acks set in this row, the script counts three bytes before the second EOT
    // instead of looking for one request character.
    peer()
        .take_until('C')
        .send(make_block(SOH, 0, h, true))
        .take_until(ACK)
        .send(data_blocks("zz", {128}, true))
        .take_until(ACK)
        .send(EOT)
        .take(3)
        .send(EOT)
        .take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_EQ(read_file("RECEIVE.$$$"), "zz");
}

// The name exchange as a sender spells it, with a restart in the middle.
void spell_name(ScriptPeer& p, const std::string& chars, int restart_after = -1) {
    p.take_until(NAK).send(ACK);
    uint8_t sum = 0;
    for (size_t i = 0; i < chars.size(); i++) {
        if (static_cast<int>(i) == restart_after) {
            // The 'u' makes the receiver drop the characters it has and ask again with NAK.
            p.send('u').take_until(NAK).send(ACK);
            // The receiver's sum starts over as well; with the old one the script would wait for a
            // byte that never comes.
            sum = 0;
            // The loop's i++ wraps this round to 0, so the name is sent again from its first
            // character. Clearing restart_after keeps the restart from repeating forever.
            i = static_cast<size_t>(-1);
            restart_after = -1;
            continue;
        }
        p.send(static_cast<uint8_t>(chars[i])).take_until(ACK);
        sum = static_cast<uint8_t>(sum + chars[i]);
    }
    // SUB counts in the sum, which is kept to one byte: "FOO     TXT" adds up to 644, with SUB
    // 670, so the receiver has to answer 670 - 512 = 158.
    sum = static_cast<uint8_t>(sum + SUB);
    p.send(SUB).take_until(sum).send(ACK);
}

// The name as sent on the line, the index of the character before which the exchange starts over
// (-1 for none), and the file expected in the directory.
struct ExchangeCase {
    std::string spelled;
    int restart_after;
    std::string file;
};

// GoogleTest finds this function by its name and uses it to show the parameter in its messages.
void PrintTo(const ExchangeCase& c, std::ostream* os) {
    *os << '"' << c.spelled << "\", restart after " << c.restart_after;
}

class RecvExchange : public EngineTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(RecvExchange, NameArrivesAndDataFollow) {
    const ExchangeCase& c = GetParam();
    use_row(2);
    // The name steps have to be queued first, since the script runs its steps in the order they
    // were added.
    spell_name(peer(), c.spelled, c.restart_after);
    peer()
        .take_until('C')
        .send(data_blocks("named", {128}, true))
        .take_until(ACK)
        .send(EOT)
        .take_until('C')
        .send(EOT)
        .take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_EQ(read_file(c.file), "named" + std::string(123, SUB)); // no size: whole blocks
    EXPECT_EQ(reports()[2], (Report{9, c.file, 0}));
}

// In the third case four characters, "FOO ", go out before the restart; if the receiver kept them,
// the name would come out wrong.
INSTANTIATE_TEST_SUITE_P(Names, RecvExchange,
                         ::testing::Values(ExchangeCase{"FOO     TXT", -1, "FOO.TXT"},
                                           ExchangeCase{"ABCDEFGHTXT", -1, "ABCDEFGH.TXT"},
                                           ExchangeCase{"FOO     TXT", 4, "FOO.TXT"},
                                           ExchangeCase{"..         ", -1, "RECEIVE.$$$"}));

// A finished name exchange announces the file: an EOT then ends an empty file, not the batch.
TEST_F(RecvTest, EmptyFileAfterTheNameExchangeIsKept) {
    use_row(2);
    spell_name(peer(), "EMPTY   TXT");
    // The same pair of EOTs ends the batch when no file has been announced; here the call returns
    // 1 and leaves an empty file.
    peer().take_until('C').send(EOT).take_until('C').send(EOT).take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_TRUE(exists("EMPTY.TXT"));
    EXPECT_EQ(read_file("EMPTY.TXT"), "");
    EXPECT_EQ(reports().back(), (Report{0, "End of file", 1}));
}

TEST_F(RecvTest, NameExchangeEotEndsTheBatchAndSilenceTimesOut) {
    use_row(2);
    // During the name exchange a single EOT is enough and gets no second request.
    peer().take_until(NAK).send(EOT);
    EXPECT_EQ(ym_receive("", record_progress), 0);
    EXPECT_EQ(reports(), (std::vector<Report>{{1, "No more files", 2}}));

    report_log = ReportLog{};
    // The script has run out, so the second call meets a silent line. It has to wait about a
    // minute of virtual time; the bound leaves a tenth of a second for rounding.
    uint64_t t0 = clock_now_ns();
    EXPECT_EQ(ym_receive("", record_progress), 0);
    EXPECT_EQ(reports(), (std::vector<Report>{{0, "Time-out", 4}}));
    EXPECT_GE(clock_now_ns() - t0, 59'900'000'000u);
}

TEST_F(RecvTest, PathNamingAFileTakesEveryFile) {
    use_row(YM_PRESET_YMODEM_G);
    // The second body is longer and different, so the check in each pass also shows that the
    // earlier file was replaced and not added to.
    for (const char* body : {"first", "second!"}) {
        std::string data = body;
        peer()
            .take_until('G')
            .send(header("other.txt", static_cast<uint32_t>(data.size())))
            .take_until('G')
            .send(data_blocks(data, {128}, true))
            .send(EOT)
            .take_until(ACK);
        ASSERT_EQ(ym_receive("target.bin", record_progress), 1);
        EXPECT_EQ(read_file("target.bin"), data);
    }
    EXPECT_FALSE(exists("other.txt"));
}

TEST_F(RecvTest, DirectoryPathTakesTheReceivedName) {
    use_row(YM_PRESET_YMODEM_G);
    std::filesystem::create_directory(dir + "/in");
    peer()
        .take_until('G')
        .send(header("d.txt", 1))
        .take_until('G')
        .send(data_blocks("d", {128}, true))
        .send(EOT)
        .take_until(ACK);
    // The trailing slash marks the path as a directory; the received name is appended, and the
    // report shows the joined path.
    ASSERT_EQ(ym_receive("in/", record_progress), 1);
    EXPECT_EQ(read_file("in/d.txt"), "d");
    EXPECT_EQ(reports()[2], (Report{9, "in/d.txt", 1}));
}

TEST_F(RecvTest, CreateFailureReportsThePath) {
    use_row(YM_PRESET_YMODEM_G);
    peer().take_until('G').send(header("x.txt", 1)).take_until('G');
    // The receiver does not create a missing directory. For this failure the report carries the
    // path in place of the error text, with code 6.
    EXPECT_EQ(ym_receive("nodir/", record_progress), 0);
    EXPECT_EQ(reports().back(), (Report{0, "nodir/x.txt", 6}));
}

// What is already under the received name and is not a plain file of its own (a link to an
// outside file, a dangling link, a link found without regard to case, a link to a directory, a
// second name of an outside file, a FIFO, a directory) is never written through: the call ends as
// for a file that cannot be created, and the whole scratch tree is as it was.
TEST_F(RecvTest, EntriesThatAreNotPlainFilesEndTheCallAsUncreatable) {
    for (const traps::Trap& t : traps::ALL) {
        SCOPED_TRACE(t.label);
        // Each trap gets a new port, peer and report log, though the scratch directory stays the
        // same. The pair keeps the calls balanced: the first TearDown matches the framework's own
        // SetUp, and its final TearDown matches the last SetUp here.
        TearDown();
        SetUp();
        use_row(YM_PRESET_YMODEM_G);
        std::filesystem::create_directory(dir + "/in");
        ASSERT_TRUE(traps::plant(t, dir, dir + "/in"));
        // Taken after planting, so the trap itself is part of the expected state and any change to
        // it or to its target shows up.
        traps::Tree before = traps::tree(dir);
        std::string data = "hostile data";
        peer()
            .take_until('G')
            .send(header(t.offered, static_cast<uint32_t>(data.size())))
            .take_until('G')
            .send(data_blocks(data, {1024}, true))
            .send(EOT);
        EXPECT_EQ(ym_receive("in/", record_progress), 0);
        EXPECT_EQ(reports().back(), (Report{0, std::string("in/") + t.offered, 6}));
        settle_wire(0);
        EXPECT_NE(find_bytes(wire(), cancel_sequence()), std::string::npos);
        EXPECT_EQ(traps::tree(dir), before);
    }
}

// A file that takes fewer bytes than written (here a file-size limit standing in for a full disk).
TEST_F(RecvTest, ShortWriteIsCodeEightWithItsHint) {
    use_row(YM_PRESET_YMODEM_G);
    peer()
        .take_until('G')
        .send(header("x.txt", 2048))
        .take_until('G')
        .send(data_blocks(quiet_bytes(2048, 7), {1024, 1024}, true));
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the old value can be set again without privileges. The
    // first 1024-byte block then fits only up to byte 1000.
    small.rlim_cur = 1000;
    // By default the signal for passing the limit ends the process; when it is ignored, the write
    // comes back short or fails and the receiver can report it.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    uint16_t result = ym_receive("", record_progress);
    // The limit and the handler are put back before the checks, so that a test log written to a
    // file is not cut off as well.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reports().back(), (Report{0, "Write error (disk full?)", 8}));
    EXPECT_EQ(read_file("x.txt"), quiet_bytes(1000, 7));
}

} // namespace

namespace {

// A 1024-byte block 0 carries a file-information text that does not fit 128 bytes.
TEST_F(RecvTest, LongNameInA1024ByteHeader) {
    use_row(YM_PRESET_YMODEM_G);
    // The name alone has 204 characters, too many for a 128-byte block, hence the STX block below.
    std::string name = std::string(200, 'L') + ".dat";
    peer()
        .take_until('G')
        .send(make_block(STX, 0, info_text(name, "3 4636152310 0 0"), true))
        .take_until('G')
        .send(data_blocks("abc", {128}, true))
        .send(EOT)
        .take_until(ACK);
    ASSERT_EQ(ym_receive("", record_progress), 1);
    EXPECT_EQ(read_file(name), "abc");
}

// Block counts past 16 bits: a 100 MiB announcement reports 102400 blocks.
TEST_F(RecvTest, AnnouncedBlockCountPastSixteenBits) {
    use_row(YM_PRESET_YMODEM_G);
    // Two CAN end the call before any data, so nothing near 100 MiB is sent. In 16 bits the count
    // would have shown as 102400 - 65536 = 36864.
    peer()
        .take_until('G')
        .send(header("big.bin", 100u << 20))
        .take_until('G')
        .send(Bytes{CAN, CAN});
    EXPECT_EQ(ym_receive("", record_progress), 0);
    EXPECT_EQ(reports()[2], (Report{9, "big.bin", 102400}));
}

} // namespace
