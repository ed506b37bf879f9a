// What the receiver does with an offered file: the management and conversion options against what
// is already on disk, text conversion, sparse positions, hostile names, write failures.
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/receive_traps.h"
#include "receive_fixture.h"

namespace {

constexpr uint32_t OFFER_TIME = 1600000000;
const std::string OFFERED = "first line\nsecond line\r\nthird\rline\n"
                            "a longer fourth line to make the file a little bigger\n";
const std::string OFFERED_AS_TEXT = "first line\r\nsecond line\r\nthird\r\nline\r\n"
                                    "a longer fourth line to make the file a little bigger\r\n";

// What is on disk under the offered name before the offer.
enum Local { ABSENT, OLDER_PART, NEWER_PART, SAME };
const char* const LOCAL_NAMES[] = {"absent", "older part", "newer part", "same"};

// The decision for an existing file by management value, in the engine's numbering (5 differs,
// 6 protect, 7 newer): T take, R refuse, A append; one letter for each of OLDER_PART, NEWER_PART
// and SAME. A missing file is always taken.
const char* const DECISIONS[8] = {
    "TTT", // 0 none
    "TTR", // 1 newer or longer
    "TTR", // 2 CRC: stamps differ; the same file's CRC matches and it is refused
    "AAA", // 3 append
    "TTT", // 4 replace
    "TTR", // 5 differs
    "RRR", // 6 protect
    "TRR", // 7 newer
};

std::vector<int16_t> taken_batch() {
    return {-1, 0};
}
std::vector<int16_t> refused_batch() {
    return {0};
}

} // namespace

TEST_F(ReceiveTest, ManagementAndConversionAgainstTheLocalFile) {
    const std::string part = OFFERED.substr(0, 20);
    for (uint8_t management = 0; management < 8; ++management) {
        for (uint8_t conversion = 1; conversion <= 3; ++conversion) {
            for (Local local : {ABSENT, OLDER_PART, NEWER_PART, SAME}) {
                SCOPED_TRACE(testing::Message()
                             << "management " << int(management) << ", conversion "
                             << int(conversion) << ", " << LOCAL_NAMES[local]);
                TearDown();
                SetUp();
                std::string before;
                uint32_t before_time = 0;
                if (local == OLDER_PART) before = part, before_time = OFFER_TIME - 100;
                if (local == NEWER_PART) before = part, before_time = OFFER_TIME + 100;
                if (local == SAME) before = OFFERED, before_time = OFFER_TIME;
                if (local != ABSENT) write_file("f", before, before_time);
                script_batch({{.name = "f",
                               .content = OFFERED,
                               .mtime = OFFER_TIME,
                               .conversion = conversion,
                               .management = management}});

                char decision = local == ABSENT ? 'T' : DECISIONS[management][local - 1];
                const std::string& data = conversion == 2 ? OFFERED_AS_TEXT : OFFERED;
                int fds = open_fds();
                auto results = receive_batch();
                EXPECT_EQ(open_fds(), fds); // the CRC test's read and the file were closed
                auto rpos = headers_of(H_ZRPOS);
                if (decision == 'R') {
                    EXPECT_EQ(results, refused_batch());
                    EXPECT_EQ(read_file("f"), before);
                    EXPECT_EQ(mtime_of("f"), before_time);
                    EXPECT_TRUE(rpos.empty());
                    EXPECT_EQ(headers_of(H_ZSKIP).size(), 1u);
                    EXPECT_TRUE(reported(" -> skipping"));
                } else {
                    EXPECT_EQ(results, taken_batch());
                    EXPECT_EQ(mtime_of("f"), OFFER_TIME);
                    ASSERT_EQ(rpos.size(), 1u);
                    if (decision == 'A') {
                        // Old content kept, the whole offer after it, first ZRPOS 0.
                        EXPECT_EQ(read_file("f"), before + data);
                        EXPECT_EQ(rpos[0].position(), 0u);
                    } else if (conversion == 3 && local != ABSENT) {
                        // Resume: continues after what is there.
                        EXPECT_EQ(rpos[0].position(), before.size());
                        EXPECT_EQ(read_file("f"), before + OFFERED.substr(before.size()));
                    } else {
                        EXPECT_EQ(rpos[0].position(), 0u);
                        EXPECT_EQ(read_file("f"), data);
                    }
                }
                // Only the CRC option with stamps and lengths alike asks for the sender's CRC.
                EXPECT_EQ(headers_of(H_ZCRC).size(), management == 2 && local == SAME ? 1u : 0u);
            }
        }
    }
}

// The local options against the sender's: a nonzero local value wins; skip-if-absent from
// either side refuses a missing file.
TEST_F(ReceiveTest, LocalOptionsAgainstTheSendersChoice) {
    struct Case {
        const char* what;
        uint16_t local_management = 0, skip_if_absent = 0, local_conversion = 0;
        uint8_t sender_management = 0, sender_conversion = 1; // binary
        bool exists = false;
        char expect; // T taken as binary, X taken as text, R refused, S resumed
    };
    const Case cases[] = {
        {.what = "local skip-if-absent, missing", .skip_if_absent = 1, .expect = 'R'},
        {.what = "local skip-if-absent, present",
         .skip_if_absent = 1,
         .sender_management = 6,
         .exists = true,
         .expect = 'T'},
        {.what = "sender skip-if-absent, missing", .sender_management = 0x84, .expect = 'R'},
        {.what = "sender skip-if-absent, present",
         .sender_management = 0x84,
         .exists = true,
         .expect = 'T'},
        {.what = "local protect beats sender replace",
         .local_management = 6,
         .sender_management = 4,
         .exists = true,
         .expect = 'R'},
        {.what = "local replace beats sender protect",
         .local_management = 4,
         .sender_management = 6,
         .exists = true,
         .expect = 'T'},
        {.what = "sender protect when local is 0",
         .sender_management = 6,
         .exists = true,
         .expect = 'R'},
        {.what = "local text when sender says nothing",
         .local_conversion = 2,
         .sender_conversion = 0,
         .expect = 'X'},
        {.what = "sender binary beats local text", .local_conversion = 2, .expect = 'T'},
        {.what = "local resume",
         .local_conversion = 3,
         .sender_conversion = 2,
         .exists = true,
         .expect = 'S'},
        {.what = "sender text", .sender_conversion = 2, .expect = 'X'},
    };
    const std::string part = OFFERED.substr(0, 30);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        options->management = k.local_management;
        options->skip_if_absent = k.skip_if_absent;
        options->conversion = k.local_conversion;
        if (k.exists) write_file("g", part, OFFER_TIME - 50);
        script_batch({{.name = "g",
                       .content = OFFERED,
                       .mtime = OFFER_TIME,
                       .conversion = k.sender_conversion,
                       .management = k.sender_management}});
        auto results = receive_batch();
        switch (k.expect) {
        case 'R':
            EXPECT_EQ(results, refused_batch());
            EXPECT_EQ(exists("g"), k.exists);
            break;
        case 'T':
            EXPECT_EQ(results, taken_batch());
            EXPECT_EQ(read_file("g"), OFFERED);
            break;
        case 'X':
            EXPECT_EQ(results, taken_batch());
            EXPECT_EQ(read_file("g"), OFFERED_AS_TEXT);
            break;
        case 'S':
            EXPECT_EQ(results, taken_batch());
            ASSERT_EQ(headers_of(H_ZRPOS).size(), 1u);
            EXPECT_EQ(headers_of(H_ZRPOS)[0].position(), part.size());
            EXPECT_EQ(read_file("g"), OFFERED);
            break;
        }
    }
}

// Same stamp and length but other content: the CRCs differ and the file is taken again.
TEST_F(ReceiveTest, CrcTestTakesAFileWhoseContentDiffers) {
    std::string local = OFFERED;
    local[3] ^= 1;
    write_file("c", local, OFFER_TIME);
    script_batch({{.name = "c", .content = OFFERED, .mtime = OFFER_TIME, .management = 2}});
    EXPECT_EQ(receive_batch(), taken_batch());
    EXPECT_EQ(read_file("c"), OFFERED);
    auto crc = headers_of(H_ZCRC);
    ASSERT_EQ(crc.size(), 1u);
    // One '*' per 1024-byte piece of the local file read for its CRC.
    EXPECT_EQ(peer->received.substr(crc[0].offset + 21, 1), "*");
}

// The sender cancels while the receiver waits for its CRC: the local file stays as it was.
TEST_F(ReceiveTest, CancelDuringTheCrcTestKeepsTheLocalFile) {
    write_file("k", OFFERED, OFFER_TIME);
    script_batch({{.name = "k", .content = OFFERED, .mtime = OFFER_TIME, .management = 2}});
    answer(H_ZCRC, [&](const PeerHeader&) {
        peer->raw(std::string(8, '\x18'));
        peer->hang_up_after_output = true;
    });
    EXPECT_EQ(receive_once(), 0);
    EXPECT_EQ(read_file("k"), OFFERED);
    EXPECT_EQ(mtime_of("k"), OFFER_TIME);
    EXPECT_TRUE(reported("Cancelled by remote\r\n"));
}

// Text mode: LF becomes CR LF across subpacket boundaries, and nothing from the first SUB on is
// written, in this subpacket or any later one.
TEST_F(ReceiveTest, TextModeCutsAtSub) {
    const std::vector<std::string> pieces = {"one\r", "\ntwo\n",
                                             "x\ry\x1a"
                                             "dropped",
                                             "also dropped\n"};
    std::string all;
    for (const auto& p : pieces)
        all += p;
    script_batch({{.name = "t", .content = all, .mtime = OFFER_TIME, .conversion = 2}});
    answer(H_ZRPOS, [&](const PeerHeader&) {
        peer->bin_header(H_ZDATA, 0);
        for (size_t i = 0; i < pieces.size(); ++i)
            peer->data(pieces[i], i + 1 == pieces.size() ? END_CRCE : END_CRCG);
        peer->bin_header(H_ZEOF, static_cast<uint32_t>(all.size()));
    });
    EXPECT_EQ(receive_batch(), taken_batch());
    EXPECT_EQ(read_file("t"), "one\r\ntwo\r\nx\r\ny");
}

// A sparse offer: every ZDATA lands at its own position, also inside the sandbox of a receiving
// run (the file is written past its end and cut there).
TEST_F(ReceiveTest, SparseOfferWritesAtEachPosition) {
    for (bool sandboxed : {false, true}) {
        SCOPED_TRACE(sandboxed ? "sandboxed" : "plain");
        if (sandboxed && !can_restrict()) continue;
        if (sandboxed) {
            TearDown();
            SetUp();
        }
        const std::string sparse = "head" + std::string(96, '\0') + "tail";
        script_batch({{.name = "s", .content = sparse, .mtime = OFFER_TIME, .zf3 = 0x40}});
        answer(H_ZRPOS, [&](const PeerHeader&) {
            peer->stream(100, "tail");
            peer->stream(0, "head");
            peer->bin_header(H_ZEOF, 4); // the receiver's position follows the last ZDATA
        });
        if (sandboxed)
            EXPECT_EQ(restricted([&] { return receive_batch() == taken_batch() ? 0 : 1; }), 0);
        else
            EXPECT_EQ(receive_batch(), taken_batch());
        EXPECT_EQ(read_file("s"), sparse);
    }
}

// A sparse sender that first asks for data beyond its offer: the data are not written, the
// receiver asks again for the position it has really reached, and no file grows past the offer.
// A sender that keeps at it runs out the error budget.
TEST_F(ReceiveTest, SparsePositionsStayWithinTheOffer) {
    const std::string content = (OFFERED + OFFERED).substr(0, 100);
    struct Case {
        const char* label;
        bool with_length = false;
        uint32_t at;
        size_t bytes;
        bool persists = false;
        uint32_t asked_again = 0; // the ZRPOS after the first data
    };
    const Case cases[] = {
        {.label = "far beyond, where the position would wrap",
         .with_length = true,
         .at = 0xFFFFFF00u,
         .bytes = 512},
        {.label = "just past the end", .with_length = true, .at = 101, .bytes = 10},
        {.label = "inside, running past the end",
         .with_length = true,
         .at = 90,
         .bytes = 20,
         .asked_again = 90},
        {.label = "offer without a length", .at = 1000, .bytes = 10},
        {.label = "sender keeps at it",
         .with_length = true,
         .at = 0xFFFFFF00u,
         .bytes = 512,
         .persists = true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        TearDown();
        SetUp();
        options->management = 0;
        options->conversion = 0;
        options->skip_if_absent = 0;
        int requests = 0;
        script_batch({{.name = "s", .content = content, .mtime = OFFER_TIME, .zf3 = 0x40}});
        answer(H_ZRINIT, [&](const PeerHeader& h) {
            if (k.with_length || requests != 0) return usual_answer(h);
            peer->offer(std::string("s\0", 2), 1, 0, 0x40);
        });
        answer(H_ZRPOS, [&](const PeerHeader& h) {
            if (requests++ == 0 || k.persists)
                peer->stream(k.at, std::string(k.bytes, 'X'));
            else
                usual_answer(h);
        });
        auto results = receive_batch();
        struct stat st {};
        EXPECT_EQ(stat(path_of("s").c_str(), &st), 0);
        EXPECT_LE(st.st_size, 100);
        // (A file grown far past the offer is not read back whole.)
        std::string got = st.st_size <= 1000 ? read_file("s") : "";
        EXPECT_EQ(got.find('X'), std::string::npos);
        auto rpos = headers_of(H_ZRPOS);
        EXPECT_GE(rpos.size(), 2u);
        if (rpos.size() >= 2) {
            EXPECT_EQ(rpos[1].position(), k.asked_again);
        }
        for (const PeerHeader& h : rpos)
            EXPECT_LE(h.position(), 100u);
        if (k.persists) {
            EXPECT_EQ(results, (std::vector<int16_t>{0})); // the reception failed
            EXPECT_EQ(rpos.size(), 21u);
            EXPECT_EQ(st.st_size, 0);
        } else {
            EXPECT_EQ(results, taken_batch());
            EXPECT_EQ(st.st_size, 100);
            EXPECT_EQ(got.substr(k.asked_again), content.substr(k.asked_again));
        }
    }
}

// No write position passes 4 GiB - 1: appending to a file just short of it, whether the offer is
// sparse or not, writes nothing past that point and nothing at the wrapped position, the start of
// the file. The sender that cannot go on runs out the error budget.
TEST_F(ReceiveTest, PositionsNeverWrapPastFourGigabytes) {
    const uint32_t old_size = 0xFFFFFF00u;
    for (uint8_t zf3 : std::initializer_list<uint8_t>{0x00, 0x40}) {
        SCOPED_TRACE(zf3 ? "sparse" : "not sparse");
        TearDown();
        SetUp();
        options->management = 3; // append
        options->conversion = 0;
        options->skip_if_absent = 0;
        write_file("big", "start of the old file", OFFER_TIME - 100);
        ASSERT_EQ(truncate(path_of("big").c_str(), old_size), 0);
        const std::string content(0x200, 'N');
        script_batch({{.name = "big", .content = content, .mtime = OFFER_TIME, .zf3 = zf3}});
        // The whole content at whatever position is asked for, wrapped or not.
        answer(H_ZRPOS, [&](const PeerHeader& h) {
            peer->stream(h.position(), content);
            peer->bin_header(H_ZEOF, static_cast<uint32_t>(content.size()));
        });
        EXPECT_EQ(receive_batch(), (std::vector<int16_t>{0}));
        struct stat st {};
        ASSERT_EQ(stat(path_of("big").c_str(), &st), 0);
        EXPECT_LE(static_cast<uint64_t>(st.st_size), 0xFFFFFFFFull);
        std::ifstream in(path_of("big"), std::ios::binary);
        char head[21] = {};
        in.read(head, 21);
        EXPECT_EQ(std::string(head, 21), "start of the old file");
        for (const PeerHeader& h : headers_of(H_ZRPOS))
            EXPECT_EQ(h.position(), 0u);
    }
}

// A received name only ever names a file inside the receive directory.
TEST_F(ReceiveTest, HostileNamesStayInsideOrAreRefused) {
    struct Case {
        std::string offered;
        std::string stored; // empty: refused
    };
    const Case cases[] = {
        {"../x", "x"},
        {"a/../../x", "x"},
        {"C:\\x", "x"},
        {"..\\..\\x", "x"},
        {"/etc/x", "x"},
        {"..", ""},
        {".", ""},
        {"dir/", ""},
        {"", ""},
        {"a\x01"
         "b",
         ""},
        {"\x1b[2Jx", ""},
        {"del\x7f", ""},
        {std::string(300, 'n'), ""},
        {std::string(255, 'L'), std::string(255, 'L')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "offered \"" << k.offered.substr(0, 20) << "\"");
        TearDown();
        SetUp();
        script_batch({{k.offered, "data", OFFER_TIME}});
        auto results = receive_batch();
        if (k.stored.empty()) {
            EXPECT_EQ(results, refused_batch());
            EXPECT_TRUE(dir_entries().empty());
            EXPECT_EQ(headers_of(H_ZSKIP).size(), 1u);
            EXPECT_TRUE(reported(" -> skipping"));
        } else {
            EXPECT_EQ(results, taken_batch());
            EXPECT_EQ(dir_entries(), std::vector<std::string>{k.stored});
            EXPECT_EQ(read_file(k.stored), "data");
            EXPECT_TRUE(reported(prefix + k.stored));
        }
        // Nothing beside the receive directory.
        struct stat st;
        EXPECT_NE(stat((parent + "/x").c_str(), &st), 0);
    }
    // The refused name is shown to the operator with its control bytes made harmless.
    TearDown();
    SetUp();
    script_batch({{"a\x01"
                   "b",
                   "data", OFFER_TIME}});
    receive_batch();
    EXPECT_TRUE(reported(prefix + "a?b"));
}

// A name is never a search pattern: '*' and '?' are stored as '_', so the name cannot match
// another file now or be read as a pattern later.
TEST_F(ReceiveTest, WildcardsInANameAreStoredAsUnderscores) {
    write_file("a1", "keep", OFFER_TIME - 10);
    options->management = 6; // protect: an existing file would be refused
    script_batch({{"a*", "new", OFFER_TIME}, {"b?", "new2", OFFER_TIME}, {"*.*", "3", OFFER_TIME}});
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, -1, -1, 0}));
    EXPECT_EQ(read_file("a1"), "keep");
    EXPECT_EQ(read_file("a_"), "new");
    EXPECT_EQ(read_file("b_"), "new2");
    EXPECT_EQ(read_file("_._"), "3");
    struct stat st;
    EXPECT_NE(stat("a*", &st), 0);
}

// What is already under the offered name and is not a plain file of its own (a link to an outside
// file, a dangling link, a link found without regard to case, a link to a directory, a second name
// of an outside file, a FIFO, a directory) is never written through, whether the offer would
// create, resume or replace: the offer is refused as one that cannot be created, the batch goes
// on, and the whole scratch tree is as it was apart from the next file.
TEST_F(ReceiveTest, EntriesThatAreNotPlainFilesAreRefused) {
    struct Mode {
        const char* label;
        uint16_t local_management = 0;
        uint8_t conversion, management = 0, zf3 = 0;
    };
    const Mode modes[] = {
        {.label = "driver's options", .local_management = 7, .conversion = 1},
        {.label = "sender replaces", .conversion = 1, .management = 4},
        {.label = "sender resumes", .conversion = 3, .management = 4},
        {.label = "sparse", .conversion = 1, .management = 4, .zf3 = 0x40},
    };
    for (const Mode& m : modes) {
        for (const traps::Trap& t : traps::ALL) {
            SCOPED_TRACE(testing::Message() << m.label << ", " << t.label);
            TearDown();
            SetUp();
            options->management = m.local_management;
            options->conversion = 0;
            options->skip_if_absent = 0;
            ASSERT_TRUE(traps::plant(t, parent, dir));
            traps::Tree before = traps::tree(parent);
            script_batch({{.name = t.offered,
                           .content = "hostile data",
                           .mtime = OFFER_TIME,
                           .conversion = m.conversion,
                           .management = m.management,
                           .zf3 = m.zf3},
                          {"next.txt", "more", OFFER_TIME}});
            int fds = open_fds();
            EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
            EXPECT_EQ(open_fds(), fds);
            EXPECT_EQ(context->call.file_handle, ZM_FILE_NONE);
            EXPECT_EQ(headers_of(H_ZSKIP).size(), 1u);
            size_t refused = reported_index(" -> Disk error opening/creating file ");
            EXPECT_NE(refused, std::string::npos);
            EXPECT_GT(refused, reported_index(prefix + t.offered));
            EXPECT_EQ(reported_index(" -> skipping"), refused + 1);
            EXPECT_EQ(read_file("next.txt"), "more");
            traps::Tree after = traps::tree(parent);
            after.erase("in/next.txt");
            EXPECT_EQ(after, before);
        }
    }
}

// An offer without a time keeps the date the file got when written; one without a length is
// announced as two spaces and CR LF.
TEST_F(ReceiveTest, OfferWithoutTimeOrLength) {
    script_batch({{"bare", "content"}});
    answer(H_ZRINIT, [&](const PeerHeader& h) {
        if (!headers_of(H_ZRPOS).empty()) return usual_answer(h);
        peer->offer(std::string("bare\0\0", 6));
    });
    time_t start = time(nullptr);
    EXPECT_EQ(receive_batch(), taken_batch());
    EXPECT_EQ(read_file("bare"), "content");
    EXPECT_GE(static_cast<time_t>(mtime_of("bare")), start - 5);
    EXPECT_TRUE(reported("  \r\n"));
}

// The disk fills up: "Disk full", the reception ends, and what was written stays.
TEST_F(ReceiveTest, FullDiskKeepsThePartWritten) {
    std::string content(20000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + 3);
    script_batch({{"full", content, OFFER_TIME}});
    rlimit kept;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &kept), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = kept;
    small.rlim_cur = 5000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int fds = open_fds();
    int16_t result = receive_once();
    setrlimit(RLIMIT_FSIZE, &kept);
    EXPECT_EQ(open_fds(), fds);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(reported("Disk full\r\n"));
    EXPECT_EQ(read_file("full"), content.substr(0, 5000));
    EXPECT_NE(peer->received.find(std::string(10, '\x18')), std::string::npos);
}

// A signal ends the program in mid-file, while what arrived is still gathered for one large
// write: the exit processing writes it, so everything the receiver acknowledged is on disk.
TEST_F(ReceiveTest, SignalInMidFileKeepsWhatArrived) {
    std::string content(20000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 13 + 5);
    // An offer of twice what is sent before the signal.
    script_batch({{"cut", content + content, OFFER_TIME}});
    answer(H_ZRPOS, [&](const PeerHeader&) {
        // A window point at the end: the receiver answers it and goes on reading.
        peer->stream(0, content, 1024, END_CRCQ);
    });
    answer(H_ZACK, [](const PeerHeader&) { std::raise(SIGTERM); });
    EXPECT_EXIT(
        {
            receive_once();
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
    std::string kept = read_file("cut");
    EXPECT_EQ(kept.size(), content.size());
    EXPECT_TRUE(kept == content);
}

// The driver's options (management 7) with a sender that resumes: an older partial file is
// continued from its end, a newer one is skipped while the batch goes on.
TEST_F(ReceiveTest, ResumeWithTheDriversOptions) {
    options->management = 7;
    const std::string whole = std::string(3000, 'w') + std::string(3000, 'z');
    write_file("older", whole.substr(0, 2500), OFFER_TIME - 3600);
    write_file("newer", whole.substr(0, 2500), OFFER_TIME + 3600);
    script_batch({{.name = "older", .content = whole, .mtime = OFFER_TIME, .conversion = 3},
                  {.name = "newer", .content = whole, .mtime = OFFER_TIME, .conversion = 3}});
    EXPECT_EQ(receive_batch(), (std::vector<int16_t>{-1, 0}));
    EXPECT_EQ(read_file("older"), whole);
    EXPECT_EQ(read_file("newer"), whole.substr(0, 2500));
    auto rpos = headers_of(H_ZRPOS);
    ASSERT_EQ(rpos.size(), 1u);
    EXPECT_EQ(rpos[0].position(), 2500u);
    EXPECT_EQ(options->receive_offset, 0u);
}
