// The receiver on the line against a scripted sender: invitation, set-up headers, the data phase
// with its error budget and acknowledgements, aborts, and the closing exchange.
#include <random>

#include "receive_fixture.h"
#include "serial/port.h"

namespace {

const std::string CANCEL = std::string(10, '\x18') + std::string(10, '\x08');

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

size_t occurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// The content's first `p` bytes, then a subpacket of 300 bytes that arrives damaged: a wrong CRC
// after its ZCRCG end.
void send_then_damage(ScriptedSender& peer, std::string_view content, uint32_t p) {
    peer.stream(0, content.substr(0, p), 1024, END_CRCG);
    peer.raw(std::string(300, 'd'));
    peer.raw(std::string("\x18i\x00\x00\x00\x00", 6));
}

} // namespace

TEST_F(ReceiveTest, SenderEndingAtOnceTouchesNoFile) {
    uint8_t flow = port_flow_state();
    script_batch({});
    EXPECT_EQ(receive_once(), 0);

    ASSERT_EQ(peer->headers.size(), 2u);
    EXPECT_EQ(peer->headers[0].type, H_ZRINIT);
    // Buffer length 0, full duplex, overlapped I/O, break, CRC-32.
    EXPECT_EQ(peer->headers[0].b[0], 0);
    EXPECT_EQ(peer->headers[0].b[1], 0);
    EXPECT_EQ(peer->headers[0].b[2], 0);
    EXPECT_EQ(peer->headers[0].zf0(), 0x27);
    EXPECT_EQ(peer->headers[1].type, H_ZFIN);
    size_t ending = reported_index("\r\nEnding ZMODEM session...");
    ASSERT_NE(ending, std::string::npos);
    EXPECT_EQ(progress_texts.back(), "Done\r\n");
    EXPECT_TRUE(dir_entries().empty());
    EXPECT_EQ(peer->received.find(CANCEL), std::string::npos);
    EXPECT_EQ(port_flow_state(), flow);
    EXPECT_EQ(context->receive.new_batch, 1);
}

TEST_F(ReceiveTest, BatchArrivesWholeWithDates) {
    std::vector<OfferedFile> files = {
        {"Alpha.TXT", random_bytes(3000, 1), 1600000000},
        {"empty", "", 1500000002},
        {"A Long Mixed-Case Name, with spaces and more than thirteen characters.bin",
         random_bytes(70000, 2), 1234567890},
    };
    script_batch(files);
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, -1, -1, 0}));
    for (const OfferedFile& f : files) {
        EXPECT_EQ(read_file(f.name), f.content) << f.name;
        // DOS stamps keep even seconds.
        EXPECT_EQ(mtime_of(f.name), f.mtime & ~1u) << f.name;
    }
    EXPECT_EQ(dir_entries().size(), files.size());
    // One ZRPOS at 0 per file, every file ending at its length.
    auto rpos = headers_of(H_ZRPOS);
    ASSERT_EQ(rpos.size(), 3u);
    for (const PeerHeader& h : rpos)
        EXPECT_EQ(h.position(), 0u);
    EXPECT_TRUE(reported(prefix + files[2].name));
    EXPECT_TRUE(reported("\r70000 CRC-32 "));
    EXPECT_TRUE(reported("  \r\n")); // the empty file's announcement
    EXPECT_EQ(peer->received.find(CANCEL), std::string::npos);
}

TEST_F(ReceiveTest, AcknowledgesOnlyQueuedAndWaitedSubpackets) {
    const std::string a(700, 'a'), b(500, 'b'), c(300, 'c');
    const std::string all = a + b + c;
    script_batch({{"acks", all, 1600000000}});
    answer(H_ZRPOS, [&](const PeerHeader&) {
        peer->bin_header(H_ZDATA, 0);
        peer->data(a, END_CRCG);
        peer->data(b, END_CRCQ);
        peer->data(c, END_CRCW);
    });
    answer(H_ZACK, [&](const PeerHeader& h) {
        if (h.position() == all.size()) peer->bin_header(H_ZEOF, static_cast<uint32_t>(all.size()));
    });
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
    EXPECT_EQ(read_file("acks"), all);
    auto acks = headers_of(H_ZACK);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].position(), a.size() + b.size());
    EXPECT_EQ(acks[1].position(), all.size());
    // After the ZCRCW acknowledgement an XON follows the header's CR LF.
    EXPECT_EQ(peer->received.substr(acks[1].offset + 18, 3), "\r\n\x11");
    EXPECT_EQ(peer->received.substr(acks[0].offset + 18, 2), "\r\n");
}

// A ZDATA at a position other than the one asked for is passed over without a word; only when
// the data asked for has not come within the receiver's time-out does the request go out again,
// at one unit of a budget of 20 each time.
TEST_F(ReceiveTest, WrongDataPositionWaitsOutTheTimeOutAndCostsOneUnit) {
    struct Case {
        int wrong;
        bool received;
    };
    for (Case k : {Case{1, true}, Case{20, true}, Case{21, false}}) {
        SCOPED_TRACE(k.wrong);
        TearDown();
        SetUp();
        const std::string content = random_bytes(2000, 3);
        int wrong_left = k.wrong;
        script_batch({{"pos", content, 1600000000}});
        attention_first(std::string("AT!\0", 4));
        answer(H_ZRPOS, [&](const PeerHeader& h) {
            if (wrong_left-- > 0)
                peer->stream(777, content.substr(0, 1500), 500, END_CRCW);
            else
                usual_answer(h);
        });
        auto results = receive_batch();
        auto rpos = headers_of(H_ZRPOS);
        if (k.received) {
            EXPECT_EQ(results, (std::vector<int16_t>{-1, 0}));
            EXPECT_EQ(read_file("pos"), content);
            ASSERT_EQ(rpos.size(), static_cast<size_t>(k.wrong + 1));
            EXPECT_FALSE(reported("Too many errors\r\n"));
        } else {
            EXPECT_EQ(results, (std::vector<int16_t>{0}));
            EXPECT_NE(peer->received.find(CANCEL), std::string::npos);
            ASSERT_EQ(rpos.size(), 21u);
            EXPECT_TRUE(reported("Too many errors\r\n"));
        }
        // Passing over the frame, its ZCRCW end included, is no error.
        EXPECT_FALSE(reported("Got ERROR\r\n"));
        for (size_t i = 1; i < rpos.size(); ++i) {
            EXPECT_EQ(rpos[i].position(), 0u);
            // No attention string: the sender was not interrupted for nothing.
            EXPECT_NE(peer->received.substr(rpos[i].offset - 3, 3), "AT!");
            uint64_t waited =
                peer->received_at[rpos[i].offset] - peer->received_at[rpos[i - 1].offset];
            EXPECT_GE(waited, 9'900'000'000ull) << i;
        }
    }
}

// One request per recovery: after a damaged subpacket asks for P, the rest of the frame that was
// on its way, stale frames at other positions ending in ZCRCW (more of them than the error budget
// holds) and a stale ZEOF are all passed over; the one ZRPOS for P brings the file to its end.
TEST_F(ReceiveTest, StaleFramesAfterARequestGetNoRequestOfTheirOwn) {
    const std::string content = random_bytes(20000, 9);
    const uint32_t P = 4096;
    script_batch({{"stale", content, 1600000000}});
    answer(H_ZRPOS, [&](const PeerHeader& h) {
        if (h.position() != 0) return usual_answer(h);
        send_then_damage(*peer, content, P);
        // What the sender sent before it heard the request.
        peer->data(std::string_view(content).substr(P + 300, 700), END_CRCG);
        peer->data(std::string_view(content).substr(P + 1000, 500), END_CRCW);
        for (int i = 0; i < 25; ++i)
            peer->stream(P + 1500 + 100 * i, std::string_view(content).substr(0, 200), 100,
                         END_CRCW);
        peer->bin_header(H_ZEOF, static_cast<uint32_t>(content.size()));
    });
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
    EXPECT_EQ(read_file("stale"), content);
    auto rpos = headers_of(H_ZRPOS);
    ASSERT_EQ(rpos.size(), 2u);
    EXPECT_EQ(rpos[1].position(), P);
    EXPECT_TRUE(reported("Bad data CRC\r\n"));
    EXPECT_FALSE(reported("Got ERROR\r\n"));
    EXPECT_FALSE(reported("Time out\r\n"));
    EXPECT_EQ(peer->received.find(CANCEL), std::string::npos);
}

// Once restarts that broke into the stream have been seen to come at once, a request whose
// restart does not come is made again after a few of those round trips (at least 2 s), not after
// the full time-out; a second miss waits the full time-out again.
TEST_F(ReceiveTest, AnOverdueRestartIsAskedForAgainEarly) {
    const std::string content = random_bytes(20000, 14);
    const uint32_t P = 4096, Q = 8192;
    int unanswered = 2;
    script_batch({{"overdue", content, 1600000000}});
    answer(H_ZRPOS, [&](const PeerHeader& h) {
        std::string_view all(content);
        if (h.position() == 0) return send_then_damage(*peer, all, P);
        if (h.position() == P) {
            peer->stream(P, all.substr(P, Q - P), 1024, END_CRCG);
            peer->raw(std::string(300, 'd'));
            peer->raw(std::string("\x18i\x00\x00\x00\x00", 6));
            return;
        }
        if (h.position() == Q && unanswered-- > 0) return; // lost on its way
        usual_answer(h);
    });
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
    EXPECT_EQ(read_file("overdue"), content);
    auto rpos = headers_of(H_ZRPOS);
    ASSERT_EQ(rpos.size(), 5u);
    EXPECT_EQ(rpos[2].position(), Q);
    EXPECT_EQ(rpos[3].position(), Q);
    EXPECT_EQ(rpos[4].position(), Q);
    auto gap = [&](size_t i) {
        return peer->received_at[rpos[i].offset] - peer->received_at[rpos[i - 1].offset];
    };
    EXPECT_GE(gap(3), 1'900'000'000ull);
    EXPECT_LT(gap(3), 3'000'000'000ull);
    EXPECT_GE(gap(4), 9'900'000'000ull);
}

// A sender with a deep queue (a large socket buffer) keeps sending the stale frame after the
// request, and here the request is lost. The request goes again once the stale bytes have used up
// the garbage budget (64 KiB at 115200, at once when they come at once), or once the time-out
// since the request has passed while they trickle in, whichever is first.
TEST_F(ReceiveTest, ARequestLostBehindAStaleStreamIsMadeAgain) {
    struct Case {
        uint32_t bytes_per_second; // of the stale stream; 0: at once
        int kib;                   // its length
        uint64_t earliest, latest; // the second request for P after the first, ns
        bool garbage;              // "Garbage count exceeded" reported
    };
    for (Case k : {Case{0, 80, 0, 1'000'000'000ull, true},
                   Case{2000, 30, 9'900'000'000ull, 10'500'000'000ull, false}}) {
        SCOPED_TRACE(k.bytes_per_second);
        TearDown();
        SetUp();
        const std::string content = random_bytes(8000, 10);
        const uint32_t P = 2048;
        int requests_for_p = 0;
        script_batch({{"deep", content, 1600000000}});
        answer(H_ZRPOS, [&](const PeerHeader& h) {
            if (h.position() == 0) {
                peer->bytes_per_second = k.bytes_per_second;
                send_then_damage(*peer, content, P);
                const std::string more = random_bytes(1024, 12);
                for (int i = 0; i < k.kib; ++i)
                    peer->data(more, END_CRCG);
                peer->bin_header(H_ZEOF, static_cast<uint32_t>(P + 300 + k.kib * 1024));
                return;
            }
            if (h.position() == P && requests_for_p++ == 0) return; // lost on its way
            peer->bytes_per_second = 0;
            usual_answer(h);
        });
        EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
        EXPECT_EQ(read_file("deep"), content);
        auto rpos = headers_of(H_ZRPOS);
        ASSERT_EQ(rpos.size(), 3u);
        EXPECT_EQ(rpos[2].position(), P);
        uint64_t gap = peer->received_at[rpos[2].offset] - peer->received_at[rpos[1].offset];
        EXPECT_GE(gap, k.earliest);
        EXPECT_LE(gap, k.latest);
        EXPECT_EQ(reported("Garbage count exceeded\r\n"), k.garbage);
    }
}

// The header of the frame after an acknowledged ZCRCW arrives damaged beyond recognition, and
// the stream goes on behind it: the end of its first subpacket asks for the position at once, as
// a stale ZCRCW would, instead of the whole stream running on as garbage up to the budget.
TEST_F(ReceiveTest, AFrameWhoseHeaderWasLostIsAskedForAtItsFirstSubpacket) {
    const std::string content = random_bytes(90000, 13);
    const uint32_t P = 1024;
    script_batch({{"lost", content, 1600000000}});
    answer(H_ZRPOS, [&](const PeerHeader& h) {
        if (h.position() != 0) return usual_answer(h);
        peer->stream(0, std::string_view(content).substr(0, P), 1024, END_CRCW);
    });
    answer(H_ZACK, [&](const PeerHeader& h) {
        if (h.position() != P || headers_of(H_ZACK).size() != 1) return;
        // The pad and ZDLE of the ZDATA header lost: what is left of it is garbage.
        peer->raw(std::string("\x2b\x19\x43\x0a\x00\x04\x00\x00", 8));
        for (uint32_t at = P; at + 1024 <= content.size(); at += 1024)
            peer->data(std::string_view(content).substr(at, 1024), END_CRCG);
    });
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
    EXPECT_EQ(read_file("lost"), content);
    // The rest of the stream, longer than the budget, may ask once more while it passes.
    auto rpos = headers_of(H_ZRPOS);
    ASSERT_GE(rpos.size(), 2u);
    for (size_t i = 1; i < rpos.size(); ++i)
        EXPECT_EQ(rpos[i].position(), P);
    EXPECT_LT(reported_index("Got ERROR\r\n"), reported_index("Garbage count exceeded\r\n"));
}

// Once the data asked for has come, the quiet is over: a frame at another position is an error
// again, answered at once with the attention string and a request.
TEST_F(ReceiveTest, AfterTheDataAskedForAWrongFrameIsAnErrorAgain) {
    const std::string content = random_bytes(6000, 11);
    int rposes = 0;
    script_batch({{"again", content, 1600000000}});
    attention_first(std::string("AT!\0", 4));
    answer(H_ZRPOS, [&](const PeerHeader& h) {
        if (rposes++ != 0) return send_file_from(h.position(), 1000);
        peer->stream(0, std::string_view(content).substr(0, 2000), 1000, END_CRCW);
        peer->stream(2000, std::string_view(content).substr(2000, 1000), 1000, END_CRCE);
        peer->bin_header(H_ZDATA, 777);
    });
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
    EXPECT_EQ(read_file("again"), content);
    auto rpos = headers_of(H_ZRPOS);
    ASSERT_EQ(rpos.size(), 2u);
    EXPECT_EQ(rpos[1].position(), 3000u);
    EXPECT_EQ(peer->received.substr(rpos[1].offset - 3, 3), "AT!");
    uint64_t waited = peer->received_at[rpos[1].offset] - peer->received_at[rpos[0].offset];
    EXPECT_LT(waited, 5'000'000'000ull);
}

// Subpackets of up to 8 KiB are taken, the offer's included; one byte more is an error.
TEST_F(ReceiveTest, LongSubpacketsUpToEightKiB) {
    const std::string content = random_bytes(3 * 8192 + 100, 10);
    struct Case {
        size_t chunk;
        bool taken;
    };
    for (Case k : {Case{8192, true}, Case{8193, false}}) {
        SCOPED_TRACE(k.chunk);
        TearDown();
        SetUp();
        // The offer's text padded to 8 KiB with NULs after its fields.
        std::string info = file_info_text("long", content.size(), 1600000000);
        info.resize(8192, '\0');
        int requests = 0;
        script_batch({{"long", content, 1600000000}});
        answer(H_ZRINIT, [&](const PeerHeader& h) {
            if (!headers_of(H_ZRPOS).empty()) return usual_answer(h);
            peer->bin_header(H_ZFILE, 0);
            peer->data(info, END_CRCW);
        });
        answer(H_ZRPOS, [&](const PeerHeader& h) {
            // A sender that cannot send shorter subpackets stops after three tries.
            if (++requests > 3)
                peer->raw(std::string(10, '\x18'));
            else
                send_file_from(h.position(), k.chunk);
        });
        auto results = receive_batch();
        if (k.taken) {
            EXPECT_EQ(results, (std::vector<int16_t>{-1, 0}));
            EXPECT_EQ(read_file("long"), content);
            EXPECT_EQ(headers_of(H_ZRPOS).size(), 1u);
        } else {
            EXPECT_EQ(results, (std::vector<int16_t>{0}));
            EXPECT_TRUE(reported("Data subpacket too long\r\n"));
        }
    }
}

// A request made while the receive ring is past its mark, so that an XOFF of ours is out, goes
// after an XON: a peer that waits out an XOFF takes the byte after it, which must not be the
// request's first ZPAD.
TEST_F(ReceiveTest, ARequestWhileOurXoffIsOutGoesAfterAnXon) {
    const std::string content = random_bytes(3000, 5);
    int rposes = 0;
    script_batch({{"held", content, 1600000000}});
    answer(H_ZRPOS, [&](const PeerHeader& h) {
        if (rposes++ != 0) return usual_answer(h);
        // A wrong position, and behind it more than fills the ring past its mark.
        peer->bin_header(H_ZDATA, 777);
        peer->stream(777, random_bytes(30000, 6));
    });
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
    EXPECT_EQ(read_file("held"), content);
    auto rpos = headers_of(H_ZRPOS);
    ASSERT_GE(rpos.size(), 2u);
    size_t xoff = peer->received.rfind('\x13', rpos[1].offset);
    ASSERT_NE(xoff, std::string::npos) << "no XOFF before the request: the case proves nothing";
    EXPECT_EQ(peer->received[rpos[1].offset - 1], '\x11');
}

// A ZEOF whose position is not the receiver's is ignored; the next time-out asks again.
TEST_F(ReceiveTest, EndOfFileAtWrongPositionIsIgnored) {
    const std::string content = random_bytes(5000, 4);
    script_batch({{"eof", content, 1600000000}});
    answer(H_ZRPOS, [&](const PeerHeader& h) {
        if (h.position() == 0) {
            peer->stream(0, content);
            peer->bin_header(H_ZEOF, static_cast<uint32_t>(content.size() + 10));
        } else {
            peer->bin_header(H_ZEOF, static_cast<uint32_t>(content.size()));
        }
    });
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
    EXPECT_EQ(read_file("eof"), content);
    auto rpos = headers_of(H_ZRPOS);
    ASSERT_EQ(rpos.size(), 2u);
    EXPECT_EQ(rpos[1].position(), content.size());
    EXPECT_TRUE(reported("Time out\r\n"));
    // The repeat came only after the read time-out (100 tenths at 115200 bit/s).
    uint64_t waited = peer->received_at[rpos[1].offset] - peer->received_at[rpos[0].offset];
    EXPECT_GE(waited, 9'900'000'000ull);
}

// ZSINIT sets or clears escaping of every control character; the choice holds for the rest of
// the batch and the next batch starts from the local option again.
TEST_F(ReceiveTest, SetUpHeaderSwitchesEscapingForTheBatch) {
    const std::string content = "plain\x01\x02 text";
    int zrinit = 0;
    script_batch({{"esc", content, 1600000000}});
    answer(H_ZRINIT, [&](const PeerHeader& h) {
        ++zrinit;
        if (zrinit == 1) {
            peer->hex_header_flags(H_ZSINIT, 0x40 /* ESCCTL */);
            peer->data(std::string("\0", 1), END_CRCW);
        } else if (zrinit == 3) {
            // Next call of the same batch: still escaping. Switch it off.
            peer->hex_header_flags(H_ZSINIT, 0);
            peer->data(std::string("\0", 1), END_CRCW);
        } else {
            if (zrinit == 2) peer->escape_all = true;
            usual_answer(h);
        }
    });
    answer(H_ZACK, [&](const PeerHeader&) { peer->hex_header(H_ZRQINIT); });
    answer(H_ZRPOS, [&](const PeerHeader&) {
        peer->bin_header(H_ZDATA, 0);
        // A bare control character is line noise while escaping is in force.
        peer->raw("\x05");
        peer->data(content, END_CRCE);
        peer->bin_header(H_ZEOF, static_cast<uint32_t>(content.size()));
    });
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
    EXPECT_EQ(read_file("esc"), content);
    auto inits = headers_of(H_ZRINIT);
    ASSERT_EQ(inits.size(), 4u);
    EXPECT_EQ(inits[0].zf0(), 0x27);
    EXPECT_EQ(inits[1].zf0(), 0x67);
    EXPECT_EQ(inits[2].zf0(), 0x67);
    EXPECT_EQ(inits[3].zf0(), 0x27);
    auto acks = headers_of(H_ZACK);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].position(), 1u); // ZP0 = 1

    // A new batch starts from the local option again.
    peer->headers.clear();
    script_batch({});
    options->escape_controls = 1;
    EXPECT_EQ(receive_once(), 0);
    ASSERT_FALSE(peer->headers.empty());
    EXPECT_EQ(peer->headers[0].zf0(), 0x67);
}

TEST_F(ReceiveTest, FreeSpaceQuestionIsAnsweredUnlimited) {
    script_batch({});
    answer(H_ZRINIT, [this](const PeerHeader&) { peer->hex_header(H_ZFREECNT); });
    answer(H_ZACK, [this](const PeerHeader&) { peer->bin_header(H_ZFIN); });
    EXPECT_EQ(receive_once(), 0);
    auto acks = headers_of(H_ZACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].position(), 0xFFFFFFFFu);
}

// The sender skips a file in the middle: what arrived stays, closed with the offered date, and
// the invitation goes on in the same call.
TEST_F(ReceiveTest, SenderSkipMidFileKeepsThePartWithItsDate) {
    const std::string content = random_bytes(4096, 5);
    script_batch({{"half", content, 1400000000}});
    answer(H_ZRPOS, [&](const PeerHeader&) {
        peer->stream(0, std::string_view(content).substr(0, 2048));
        peer->hex_header(H_ZSKIP);
    });
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{0}));
    EXPECT_EQ(read_file("half"), content.substr(0, 2048));
    EXPECT_EQ(mtime_of("half"), 1400000000u);
    auto& hs = peer->headers;
    ASSERT_EQ(hs.size(), 4u);
    EXPECT_EQ(hs[2].type, H_ZRINIT);
    EXPECT_EQ(hs[3].type, H_ZFIN);
}

// The operator's abort during a file: cancel, wait for the line to go quiet, cancel again; the
// part written stays on disk.
TEST_F(ReceiveTest, OperatorAbortCancelsAndKeepsThePart) {
    const std::string content = random_bytes(8192, 6);
    script_batch({{"abort", content, 1600000000}});
    answer(H_ZRPOS, [&](const PeerHeader&) { peer->stream(0, content, 1024, END_CRCG); });
    abort_at = "\r2048 CRC-32 ";
    EXPECT_EQ(receive_once(), 0);
    EXPECT_TRUE(reported("Cancelled by operator\r\n"));
    EXPECT_EQ(read_file("abort"), content.substr(0, 2048));
    EXPECT_GE(occurrences(peer->received, CANCEL), 2u);
    EXPECT_EQ(context->receive.new_batch, 1);
    EXPECT_EQ(context->call.file_handle, ZM_FILE_NONE);
}

// The line drops in the middle of a file: what arrived intact stays, the call fails.
TEST_F(ReceiveTest, CarrierLossKeepsWhatArrived) {
    const std::string content = random_bytes(10000, 7);
    script_batch({{"cut", content, 1600000000}});
    answer(H_ZRPOS, [&](const PeerHeader&) {
        peer->stream(0, std::string_view(content).substr(0, 3000), 1024, END_CRCG);
        peer->raw(std::string_view(content).substr(3000, 100)); // a subpacket cut short
        peer->hang_up_after_output = true;
    });
    EXPECT_EQ(receive_once(), 0);
    EXPECT_EQ(read_file("cut"), content.substr(0, 3000));
    // The offer's date from the start: the next offer of this file knows the remains for its own.
    EXPECT_EQ(mtime_of("cut"), 1600000000u);
    EXPECT_EQ(context->call.file_handle, ZM_FILE_NONE);
}

// The attention string: 0xDE pauses one second, 0xDD is a line break, never a byte.
TEST_F(ReceiveTest, AttentionPausesAndBreaks) {
    const std::string content = random_bytes(100, 8);
    bool wrong_sent = false;
    script_batch({{"att", content, 1600000000}});
    attention_first(std::string("A\xDE"
                                "B\xDD"
                                "C\0",
                                6));
    answer(H_ZRPOS, [&](const PeerHeader& h) {
        if (wrong_sent) return usual_answer(h);
        // A damaged subpacket: the attention string goes out before the request.
        wrong_sent = true;
        peer->bin_header(H_ZDATA, 0);
        peer->raw(std::string("ab\x18k\x00\x00\x00\x00", 8));
    });
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
    auto rpos = headers_of(H_ZRPOS);
    ASSERT_EQ(rpos.size(), 2u);
    size_t at = rpos[1].offset - 3;
    ASSERT_EQ(peer->received.substr(at, 3), "ABC");
    uint64_t pause = peer->received_at[at + 1] - peer->received_at[at];
    EXPECT_GE(pause, 900'000'000ull);
    EXPECT_LT(pause, 1'300'000'000ull);
}

// Fifteen invitations without an answer give up.
TEST_F(ReceiveTest, SilentSenderExhaustsTheInvitations) {
    EXPECT_EQ(receive_once(), 0);
    EXPECT_EQ(headers_of(H_ZRINIT).size(), 15u);
    EXPECT_TRUE(reported("Too many errors\r\n"));
    EXPECT_NE(peer->received.find(CANCEL), std::string::npos);
}

// The closing exchange: "OO" or a single "O" end it at once; silence or other bytes take three
// tries.
TEST_F(ReceiveTest, ClosingExchangeWaitsForOverAndOut) {
    struct Case {
        std::string answer;
        size_t zfins;
    };
    for (const Case& k : {Case{"OO", 1}, Case{"O", 1}, Case{"", 3}, Case{"X", 3}}) {
        SCOPED_TRACE(k.answer);
        TearDown();
        SetUp();
        script_batch({});
        answer(H_ZFIN, [&](const PeerHeader&) { peer->raw(k.answer); });
        EXPECT_EQ(receive_once(), 0);
        EXPECT_EQ(headers_of(H_ZFIN).size(), k.zfins);
        EXPECT_EQ(progress_texts.back(), "Done\r\n");
    }
}
