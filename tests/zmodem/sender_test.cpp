// The sender against a scripted receiver at the far end of a socket pair, on the virtual clock.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "common/scratch_dir.h"
#include "platform/host/clock.h"
#include "platform/machine/idle.h"
#include "send_fixture.h"
#include "send_wire.h"
#include "zmodem/zm_auto_window.h"
#include "zmodem/zmodem.h"

namespace zms {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t FULL_CAPS = CANFDX | CANOVIO | CANFC32;

Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

struct SubLog {
    uint32_t pos;
    size_t length;
    int end;
};

// The receiving side of one file's data phase, as a well-behaved receiver runs it.
struct Collected {
    Bytes data;
    std::vector<SubLog> subs;
    std::vector<char> forms; // forms of ZDATA/ZEOF headers
    bool ok = true;
    uint32_t eof_at = 0;
};

class Sender : public PortOnSocket {
  protected:
    void SetUp() override {
        PortOnSocket::SetUp();
        ASSERT_FALSE(scratch_.path.empty());
        dir_ = scratch_.path;
        ZmodemOptions* o = zm_options();
        o->management = 7;
        o->block_limit = 8192;
    }
    void TearDown() override {
        task_ = {};
        wire_.reset();
        PortOnSocket::TearDown();
    }

    std::string make_file(const std::string& name, const Bytes& content) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return path;
    }

    // The receiver's side: runs up to its first wait now, then on as the engine's waits let the
    // idle call service the far end.
    void script(std::function<Task<>(Wire&)> fn) {
        task_ = {};
        wire_ = std::make_unique<Wire>(peer());
        fn_ = std::move(fn);
        task_ = fn_(*wire_);
        task_.start();
    }
    // Between engine calls nothing moves the line's bytes: keep the machine idling (the virtual
    // clock moves on while nothing else does) until the script has seen what it waits for.
    void join() {
        uint64_t until = clock_now_ns() + 600'000'000'000u;
        while (!task_.done() && clock_now_ns() < until)
            platform_idle();
        EXPECT_TRUE(task_.done()) << "the receiver's script still waits";
    }
    void hang_up(Wire& w) {
        w.hang_up();
        fds_[1] = -1;
    }

    int16_t send(const std::string& path, int16_t mode) {
        return zm_send_file(path.c_str(), mode, record_progress);
    }

    ScratchDir scratch_{"zmsend"};
    std::string dir_;
    std::unique_ptr<Wire> wire_;
    std::function<Task<>(Wire&)> fn_;
    Task<> task_;
};

// Handshake from the receiver's side: "rz\r", ZRQINIT, then our ZRINIT.
Task<bool> answer_handshake(Wire& w, uint8_t caps, uint16_t buffer = 0) {
    Header h = co_await w.header();
    bool ok = h.type == ZRQINIT && h.form == 'B' && h.crc_ok;
    auto& sk = w.skipped();
    ok = ok && sk.size() >= 3 && sk[0] == 'r' && sk[1] == 'z' && sk[2] == '\r';
    sk.clear();
    w.send_hex(ZRINIT, uint32_t(buffer) | flags(caps));
    co_return ok;
}

// Reads a ZFILE and its text.
Task<bool> read_offer(Wire& w, Header* h, Sub* text) {
    *h = co_await w.header();
    if (h->type != ZFILE || !h->crc_ok) co_return false;
    *text = co_await w.sub(h->form);
    co_return text->ok && text->end == 'k';
}

// How the receiver's side starts a file: with the handshake (the batch's first file) or without,
// announcing `caps` and a buffer of `buffer` bytes (0: no limit), asking for the data at `at`.
struct FileStart {
    bool handshake = true;
    uint8_t caps = FULL_CAPS;
    uint16_t buffer = 0;
    uint32_t at = 0;
};

// The start of a file: the handshake, the offer (kept in *h and *text when given) and our ZRPOS;
// false, and no ZRPOS, when the handshake or the offer was wrong.
Task<bool> start_file(Wire& w, FileStart s = {}, Header* h = nullptr, Sub* text = nullptr) {
    bool shaken = !s.handshake || co_await answer_handshake(w, s.caps, s.buffer);
    Header offer;
    Sub offer_text;
    bool offered = co_await read_offer(w, h ? h : &offer, text ? text : &offer_text);
    if (!shaken || !offered) co_return false;
    w.send_hex(ZRPOS, s.at);
    co_return true;
}

// The ZDATA header at `pos` that answers a request, passing over what was sent before it (type
// -1 when none comes).
Task<Header> data_header_at(Wire& w, uint32_t pos, int timeout_ms = 5000) {
    Header h;
    do
        h = co_await w.header(timeout_ms);
    while (h.type >= 0 && !(h.type == ZDATA && h.pos() == pos));
    co_return h;
}

// After our ZRPOS at `start`: data until ZEOF, acknowledging ZCRCW/ZCRCQ (from `first`, when the
// script has read the first header already).
Task<Collected> collect(Wire& w, uint32_t start, Header first = Header{}) {
    Collected c;
    uint32_t pos = start;
    for (;;) {
        Header h = first;
        if (h.type >= 0)
            first = Header{};
        else
            h = co_await w.header();
        if (h.type < 0 || !h.crc_ok) {
            c.ok = false;
            co_return c;
        }
        if (h.type == ZEOF) {
            c.forms.push_back(h.form);
            c.eof_at = h.pos();
            co_return c;
        }
        if (h.type != ZDATA || h.pos() != pos) {
            c.ok = false;
            co_return c;
        }
        c.forms.push_back(h.form);
        for (;;) {
            Sub s = co_await w.sub(h.form);
            if (!s.ok) {
                c.ok = false;
                co_return c;
            }
            c.subs.push_back({pos, s.data.size(), s.end});
            c.data.insert(c.data.end(), s.data.begin(), s.data.end());
            pos += uint32_t(s.data.size());
            if (s.end == 'j' || s.end == 'k') w.send_hex(ZACK, pos);
            if (s.end == 'h' || s.end == 'k') break;
        }
    }
}

std::vector<size_t> lengths(const Collected& c) {
    std::vector<size_t> v;
    for (auto& s : c.subs)
        v.push_back(s.length);
    return v;
}

std::string ends(const Collected& c) {
    std::string v;
    for (auto& s : c.subs)
        v += char(s.end);
    return v;
}

TEST_F(Sender, BatchOfTwoFilesThenTheEnd) {
    Bytes a = random_bytes(3000, 1);
    Bytes b(1024, 'q');
    std::string pa = make_file("a.bin", a);
    std::string pb = make_file("Mixed.Txt", b);
    Collected ca, cb;
    Sub ta, tb;
    Header fa, fb, fin;
    std::string oo;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w, {}, &fa, &ta));
        ca = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
        CO_ASSERT_TRUE(co_await start_file(w, {.handshake = false}, &fb, &tb));
        cb = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
        fin = co_await w.header();
        w.send_hex(ZFIN, 0);
        for (int i = 0; i < 2; ++i)
            oo += char(co_await w.get());
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    EXPECT_EQ(send(pb, ZM_MODE_NEXT), ZM_SUCCESS);
    EXPECT_EQ(send("", ZM_MODE_END), ZM_SUCCESS);
    join();

    EXPECT_EQ(fa.form, 'C');
    EXPECT_EQ(fa.p[ZF1], 7);
    EXPECT_EQ(fa.p[ZF0], 0);
    std::string text(ta.data.begin(), ta.data.end());
    EXPECT_EQ(text.substr(0, 11), std::string("a.bin\0"
                                              "3000 ",
                                              11));
    EXPECT_EQ(text.substr(text.size() - 5), std::string(" 0 0\0", 5));
    EXPECT_EQ(std::string(tb.data.begin(), tb.data.begin() + 15), std::string("Mixed.Txt\0"
                                                                              "1024 ",
                                                                              15));

    ASSERT_TRUE(ca.ok);
    EXPECT_EQ(ca.data, a);
    EXPECT_EQ(lengths(ca), (std::vector<size_t>{512, 512, 512, 512, 512, 440}));
    EXPECT_EQ(ends(ca), "iiiiih");
    EXPECT_EQ(ca.eof_at, 3000u);
    EXPECT_EQ(ca.forms, (std::vector<char>{'C', 'C'}));
    // From the second file on the length starts at 128 again and grows after five subpackets.
    ASSERT_TRUE(cb.ok);
    EXPECT_EQ(cb.data, b);
    EXPECT_EQ(lengths(cb), (std::vector<size_t>{128, 128, 128, 128, 128, 256, 128}));
    EXPECT_EQ(fin.type, ZFIN);
    EXPECT_EQ(fin.form, 'C');
    EXPECT_EQ(oo, "OO");

    std::vector<std::string> expect = {"\r\n", "a.bin  3000 bytes  estimated 0.1 minutes\r\n\r\n"};
    for (uint32_t p : {0, 512, 1024, 1536, 2048, 2560, 3000})
        expect.push_back("\r" + std::to_string(p) + " CRC-32 ");
    expect.push_back("\r\n");
    expect.push_back("Mixed.Txt  1024 bytes  estimated 0.1 minutes\r\n\r\n");
    for (uint32_t p : {0, 128, 256, 384, 512, 640, 896, 1024})
        expect.push_back("\r" + std::to_string(p) + " CRC-32 ");
    expect.insert(expect.end(), {"\r\n", "\r\nEnding ZMODEM session...", "Done\r\n"});
    EXPECT_EQ(reports.texts, expect);
}

TEST_F(Sender, ReceiverWithoutCrc32GetsCrc16ForTheWholeBatch) {
    Bytes a = random_bytes(2000, 2), b = random_bytes(700, 3);
    std::string pa = make_file("a", a), pb = make_file("b", b);
    std::vector<char> forms;
    Collected ca, cb;
    script([&](Wire& w) -> Task<> {
        Header h;
        CO_ASSERT_TRUE(co_await start_file(w, {.caps = CANFDX | CANOVIO}, &h));
        forms.push_back(h.form);
        ca = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(CANFDX | CANOVIO));
        CO_ASSERT_TRUE(co_await start_file(w, {.handshake = false}, &h));
        forms.push_back(h.form);
        cb = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(CANFDX | CANOVIO));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    EXPECT_EQ(send(pb, ZM_MODE_NEXT), ZM_SUCCESS);
    join();
    EXPECT_EQ(forms, (std::vector<char>{'A', 'A'}));
    ASSERT_TRUE(ca.ok && cb.ok); // subpackets were checked as CRC-16
    EXPECT_EQ(ca.data, a);
    EXPECT_EQ(cb.data, b);
    for (auto* c : {&ca, &cb})
        for (char f : c->forms)
            EXPECT_EQ(f, 'A');
    for (auto& t : reports.texts)
        EXPECT_EQ(t.find("CRC-32"), std::string::npos) << t;
}

TEST_F(Sender, SkipAtTheOfferAndTheBatchGoesOn) {
    Bytes b = random_bytes(100, 4);
    std::string pa = make_file("skipme", random_bytes(5000, 5)), pb = make_file("next", b);
    Collected cb;
    bool second_without_handshake = false;
    script([&](Wire& w) -> Task<> {
        co_await answer_handshake(w, FULL_CAPS);
        Header h;
        Sub t;
        CO_ASSERT_TRUE(co_await read_offer(w, &h, &t));
        w.send_hex(ZSKIP, 0);
        h = co_await w.header();
        second_without_handshake = h.type == ZFILE;
        t = co_await w.sub(h.form);
        w.send_hex(ZRPOS, 0);
        cb = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    EXPECT_EQ(send(pb, ZM_MODE_NEXT), ZM_SUCCESS);
    join();
    EXPECT_TRUE(second_without_handshake);
    EXPECT_EQ(cb.data, b);
    EXPECT_EQ(count_texts("File skipped by receiver request"), 1);
}

TEST_F(Sender, CrcRequestAtTheOffer) {
    Bytes a = random_bytes(2500, 6);
    std::string pa = make_file("crc.bin", a);
    Header answer, after;
    int stars = 0;
    Collected c;
    script([&](Wire& w) -> Task<> {
        co_await answer_handshake(w, FULL_CAPS);
        Header h;
        Sub t;
        CO_ASSERT_TRUE(co_await read_offer(w, &h, &t));
        size_t mark = w.raw().size();
        w.send_hex(ZCRC, 0);
        answer = co_await w.header();
        // Raw '*' bytes, one per 1024-byte piece, come before the ZCRC header's "*", ZDLE, "C".
        const auto& raw = w.raw();
        for (size_t i = mark; i + 2 < raw.size(); ++i) {
            if (raw[i] == '*' && raw[i + 1] == 0x18 && raw[i + 2] == 'C') break;
            stars += raw[i] == '*';
        }
        w.send_hex(ZRPOS, 0);
        c = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    EXPECT_EQ(answer.type, ZCRC);
    EXPECT_EQ(answer.form, 'C');
    EXPECT_EQ(answer.pos(), ~zcodec::crc32(a.data(), a.size()));
    EXPECT_EQ(stars, 3);
    ASSERT_TRUE(c.ok); // the offer was not repeated: ZDATA came next
    EXPECT_EQ(c.data, a);
}

TEST_F(Sender, ResumeAndEmptyAndExactMultiple) {
    struct Case {
        size_t size;
        uint32_t start;
        std::vector<size_t> lengths;
        std::string ends;
        std::string announcement;
    } cases[] = {
        {.size = 3000,
         .start = 1000,
         .lengths = {512, 512, 512, 464},
         .ends = "iiih",
         .announcement = "f  3000 bytes  estimated 0.1 minutes\r\n\r\n"},
        {.size = 0, .start = 0, .lengths = {0}, .ends = "h", .announcement = "f  \r\n"},
        {.size = 1024,
         .start = 0,
         .lengths = {512, 512, 0},
         .ends = "iih",
         .announcement = "f  1024 bytes  estimated 0.1 minutes\r\n\r\n"},
    };
    for (const Case& k : cases) {
        Bytes content = random_bytes(k.size, unsigned(k.size));
        std::string p = make_file("f", content);
        Collected c;
        reports = Reports{};
        script([&](Wire& w) -> Task<> {
            CO_ASSERT_TRUE(co_await start_file(w, {.at = k.start}));
            c = co_await collect(w, k.start);
            w.send_hex(ZRINIT, flags(FULL_CAPS));
        });
        EXPECT_EQ(send(p, ZM_MODE_FIRST), ZM_SUCCESS);
        join();
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.data, Bytes(content.begin() + k.start, content.end()));
        EXPECT_EQ(lengths(c), k.lengths);
        EXPECT_EQ(ends(c), k.ends);
        EXPECT_EQ(c.eof_at, k.size);
        ASSERT_GE(reports.texts.size(), 2u);
        EXPECT_EQ(reports.texts[1], k.announcement);
    }
}

// A position request in mid-stream: the next subpacket starts there and waits for its ZACK;
// requests for the bytes still in the buffer are answered from the buffer; past the third
// repeat the length halves.
TEST_F(Sender, PositionRequestsReuseTheBufferAndHalveTheLength) {
    Bytes a = random_bytes(40000, 7);
    std::string pa = make_file("big", a);
    const uint32_t X = 1024;
    std::vector<Sub> resent;
    std::vector<uint32_t> resent_at;
    Bytes assembled(a.size());
    std::vector<SubLog> after;
    bool ok = true;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w));
        // Take six subpackets, then ask for X again. The length has doubled to its most by the
        // sixth, so no growth can come between the requests, however far the sender is ahead.
        Header h = co_await w.header();
        for (size_t i = 0, at = 0; i < 6; ++i) {
            Sub s = co_await w.sub(h.form);
            std::copy(s.data.begin(), s.data.end(), assembled.begin() + long(at));
            at += s.data.size();
        }
        w.send_hex(ZRPOS, X);
        for (int round = 0; round < 4; ++round) {
            h = co_await data_header_at(w, X);
            Sub s = co_await w.sub(h.form);
            resent.push_back(s);
            if (round == 0) {
                // Change the file under the sender: only bytes taken from the buffer stay old.
                int fd = ::open(pa.c_str(), O_WRONLY);
                Bytes junk(2048, 0x55);
                (void)!::pwrite(fd, junk.data(), junk.size(), X);
                ::close(fd);
            }
            if (round < 3) w.send_hex(ZRPOS, X);
        }
        // Put the file back, then let it go on after the half-length subpacket.
        int fd = ::open(pa.c_str(), O_WRONLY);
        (void)!::pwrite(fd, a.data() + X, 2048, X);
        ::close(fd);
        uint32_t pos = X + uint32_t(resent.back().data.size());
        std::copy(resent.back().data.begin(), resent.back().data.end(), assembled.begin() + X);
        w.send_hex(ZACK, pos);
        Collected c = co_await collect(w, pos);
        ok = c.ok;
        std::copy(c.data.begin(), c.data.end(), assembled.begin() + pos);
        after = c.subs;
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    ASSERT_TRUE(ok);
    ASSERT_EQ(resent.size(), 4u);
    size_t L = resent[0].data.size();
    ASSERT_GE(L, 512u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(resent[i].ok);
        EXPECT_EQ(resent[i].end, 'k') << i;
        EXPECT_EQ(resent[i].data.size(), i < 3 ? L : L / 2) << i;
        EXPECT_EQ(resent[i].data, Bytes(a.begin() + X, a.begin() + X + long(resent[i].data.size())))
            << "round " << i << " did not come from the buffer";
    }
    EXPECT_EQ(assembled, a);
    // The threshold rose to 9: ten subpackets at the halved length before it doubles.
    ASSERT_GE(after.size(), 11u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(after[i].length, L / 2) << i;
    EXPECT_EQ(after[10].length, L);
}

// Errors every few KB, each burst asking three times for its position: the length halves once a
// burst, and after each restart it doubles again within a bounded number of clean subpackets,
// however many bursts came before, instead of staying short for longer after every burst. (The
// wire is in order, so the subpackets read after the restart are those the sender sent after it,
// however far ahead it runs.)
TEST_F(Sender, TheLengthGrowsBackUnderASteadyErrorRate) {
    Bytes a = random_bytes(400000, 9);
    std::string pa = make_file("steady", a);
    std::vector<int> to_grow; // clean subpackets after each restart until a longer one
    Collected rest;
    script([&](Wire& w) -> Task<> {
        co_await answer_handshake(w, FULL_CAPS);
        Header h;
        Sub t;
        CO_ASSERT_TRUE(co_await read_offer(w, &h, &t));
        w.send_hex(ZRPOS, 0);
        h = co_await w.header();
        uint32_t at = 0;
        for (int i = 0; i < 6; ++i)
            at += uint32_t((co_await w.sub(h.form)).data.size());
        for (int burst = 0; burst < 8; ++burst) {
            const uint32_t p = at;
            w.send_hex(ZRPOS, p);
            Sub s;
            for (int round = 0; round < 4; ++round) {
                h = co_await data_header_at(w, p);
                CO_ASSERT_TRUE(h.type == ZDATA);
                s = co_await w.sub(h.form);
                if (round < 3) w.send_hex(ZRPOS, p);
            }
            at = p + uint32_t(s.data.size());
            w.send_hex(ZACK, at);
            h = co_await data_header_at(w, at);
            CO_ASSERT_TRUE(h.type == ZDATA);
            int n = 0;
            for (;;) {
                Sub c = co_await w.sub(h.form);
                CO_ASSERT_TRUE(c.ok);
                at += uint32_t(c.data.size());
                // The bursts waste more than the host's queues hold: the window's marks come.
                if (c.end == 'j') w.send_hex(ZACK, at);
                if (c.data.size() > s.data.size() || ++n == 300) break;
            }
            to_grow.push_back(n);
        }
        w.send_hex(ZRPOS, at);
        h = co_await data_header_at(w, at);
        rest = co_await collect(w, at, h);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    ASSERT_TRUE(rest.ok);
    ASSERT_EQ(to_grow.size(), 8u);
    for (size_t k = 0; k < to_grow.size(); ++k)
        EXPECT_LE(to_grow[k], 20) << "burst " << k;
}

// Requests for one position that were on their way before the receiver saw the restart (stale
// frames asked for again, time-outs during a pause) and come in while the sender waits for the
// restart's acknowledgement are one restart: one ZDATA header, and the length stays.
TEST_F(Sender, RepeatedRequestsForTheRestartPositionAreOneRestart) {
    Bytes a = random_bytes(60000, 8);
    std::string pa = make_file("dup", a);
    const uint32_t X = 1024;
    Sub restart;
    Collected rest;
    size_t first_length = 0;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w));
        Header h = co_await w.header();
        for (int i = 0; i < 3; ++i)
            first_length = (co_await w.sub(h.form)).data.size();
        w.send_hex(ZRPOS, X);
        h = co_await data_header_at(w, X);
        restart = co_await w.sub(h.form);
        // The restart is under way: the older requests arrive, then the acknowledgement.
        for (int i = 0; i < 4; ++i)
            w.send_hex(ZRPOS, X);
        uint32_t pos = X + uint32_t(restart.data.size());
        w.send_hex(ZACK, pos);
        rest = co_await collect(w, pos);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    EXPECT_TRUE(restart.ok);
    EXPECT_EQ(restart.end, 'k');
    ASSERT_TRUE(rest.ok) << "a second restart at the same position, or damage";
    Bytes assembled(a.begin(), a.begin() + X);
    assembled.insert(assembled.end(), restart.data.begin(), restart.data.end());
    assembled.insert(assembled.end(), rest.data.begin(), rest.data.end());
    EXPECT_EQ(assembled, a);
    // No halving: what follows keeps the length in use, or grows from it.
    ASSERT_FALSE(rest.subs.empty());
    EXPECT_GE(rest.subs[0].length, first_length);
    for (const SubLog& s : rest.subs) {
        if (s.end != 'h') {
            EXPECT_GE(s.length, first_length);
        }
    }
}

// A slow line that takes bytes at its rate: a subpacket is still leaving the send ring while the
// receiver's request comes in.
class SlowSender : public Sender {
  protected:
    void SetUp() override {
        ::setenv("KSZ_PACE", "1", 1);
        Sender::SetUp();
    }
    void TearDown() override {
        Sender::TearDown();
        ::unsetenv("KSZ_PACE");
    }
    uint16_t speed() override { return 2400; }
};

// The request stops the stream where it stands: the rest of the subpacket under way is dropped,
// not sent (a line that holds about a subpacket would otherwise carry that one and the next
// before the restart).
TEST_F(SlowSender, ARequestCutsTheSubpacketUnderWay) {
    Bytes a = random_bytes(3000, 12);
    std::string pa = make_file("slow", a);
    size_t length = 0, after_request = 0;
    Collected c;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w));
        Header h = co_await w.header();
        CO_ASSERT_TRUE(h.type == ZDATA && h.pos() == 0);
        length = (co_await w.sub(h.form)).data.size();
        for (int i = 0; i < 40; ++i)
            co_await w.get();
        w.send_hex(ZRPOS, 0);
        size_t mark = w.raw().size();
        h = co_await data_header_at(w, 0);
        after_request = w.raw().size() - mark;
        c = co_await collect(w, 0, h);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    ASSERT_GE(length, 256u);
    EXPECT_LT(after_request, length / 2) << "the rest of the subpacket went out first";
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.data, a);
}

// A restart whose own data came damaged is asked for again when its acknowledgement would have
// come: the sender restarts at once, without waiting past the round trip it measured on the
// restart before (each tenth more is line time lost on every damaged restart).
TEST_F(SlowSender, ADamagedRestartGoesOutAgainAfterOneRoundTrip) {
    Bytes a = random_bytes(6000, 13);
    std::string pa = make_file("again", a);
    double first_rtt = 0, waited = -1;
    Collected c;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w));
        Header h = co_await w.header();
        CO_ASSERT_TRUE(h.type == ZDATA && h.pos() == 0);
        uint32_t x = uint32_t((co_await w.sub(h.form)).data.size());
        // A first error: its clean restart sets the round trip.
        uint64_t asked = clock_now_ns();
        w.send_hex(ZRPOS, x);
        h = co_await data_header_at(w, x, 20000);
        Sub r = co_await w.sub(h.form, 20000);
        CO_ASSERT_TRUE(r.ok && r.end == 'k');
        first_rtt = double(clock_now_ns() - asked) / 1e9;
        uint32_t y = x + uint32_t(r.data.size());
        w.send_hex(ZACK, y);
        // A second error, and its restart arrives damaged.
        h = co_await w.header(20000);
        CO_ASSERT_TRUE(h.type == ZDATA && h.pos() == y);
        co_await w.sub(h.form, 20000);
        w.send_hex(ZRPOS, y);
        h = co_await data_header_at(w, y, 20000);
        co_await w.sub(h.form, 20000);
        uint64_t damaged = clock_now_ns();
        w.send_hex(ZRPOS, y);
        h = co_await w.header(20000);
        CO_ASSERT_TRUE(h.type == ZDATA && h.pos() == y);
        waited = double(clock_now_ns() - damaged) / 1e9;
        c = co_await collect(w, y, h);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    ASSERT_GT(first_rtt, 0.3) << "the line was not slow enough to tell";
    ASSERT_GE(waited, 0);
    EXPECT_LT(waited, 0.2 + first_rtt / 4) << "the round trip was " << first_rtt;
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(Bytes(a.begin() + long(a.size() - c.data.size()), a.end()), c.data);
}

// An answer that never comes because what asked for it arrived damaged: the end of a restart's
// subpacket (the receiver reads on for more of it), the restart's ZDATA header (the receiver
// still waits for data there and passes over any other position), or the ZEOF. Once a restart has
// shown the round trip, the sender asks again within a couple of seconds, not after its full
// time-out, and the file goes on.
enum class Damaged { subpacket_end, restart_header, zeof };

class OverdueAnswer : public Sender, public ::testing::WithParamInterface<Damaged> {};

TEST_P(OverdueAnswer, IsAskedForAgainSoon) {
    const Damaged damaged = GetParam();
    Bytes a = random_bytes(20000, 14);
    std::string pa = make_file("overdue", a);
    double asked_again_after = -1;
    bool whole = false;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w));
        Header h = co_await w.header();
        CO_ASSERT_TRUE(h.type == ZDATA && h.pos() == 0);
        uint32_t x = uint32_t((co_await w.sub(h.form)).data.size());
        // A first error: its clean restart shows the round trip.
        w.send_hex(ZRPOS, x);
        h = co_await data_header_at(w, x);
        Sub r = co_await w.sub(h.form);
        CO_ASSERT_TRUE(r.ok && r.end == 'k');
        uint32_t y = x + uint32_t(r.data.size());
        Bytes got(a.begin(), a.begin() + y);
        w.send_hex(ZACK, y);
        uint64_t silent_at;
        if (damaged == Damaged::zeof) {
            Collected c = co_await collect(w, y);
            CO_ASSERT_TRUE(c.ok && c.eof_at == a.size());
            got.insert(got.end(), c.data.begin(), c.data.end());
            silent_at = clock_now_ns();
            h = co_await w.header(20000);
            asked_again_after = double(clock_now_ns() - silent_at) / 1e9;
            CO_ASSERT_TRUE(h.type == ZEOF && h.pos() == a.size());
        } else {
            // A second error, and what its restart sent is lost on the way.
            h = co_await w.header();
            CO_ASSERT_TRUE(h.type == ZDATA && h.pos() == y);
            co_await w.sub(h.form);
            w.send_hex(ZRPOS, y);
            h = co_await data_header_at(w, y);
            co_await w.sub(h.form);
            silent_at = clock_now_ns();
            h = co_await w.header(20000);
            asked_again_after = double(clock_now_ns() - silent_at) / 1e9;
            CO_ASSERT_TRUE(h.type == ZDATA);
            Sub asking = co_await w.sub(h.form);
            if (damaged == Damaged::restart_header) {
                // Only a frame at the position waited for is taken; it is empty.
                CO_ASSERT_TRUE(h.pos() == y && asking.ok && asking.data.empty());
                w.send_hex(ZACK, y);
            } else {
                // The asking ends the subpacket read on into, whose check then fails.
                w.send_hex(ZRPOS, y);
            }
            h = co_await data_header_at(w, y);
            Collected c = co_await collect(w, y, h);
            CO_ASSERT_TRUE(c.ok && c.eof_at == a.size());
            got.insert(got.end(), c.data.begin(), c.data.end());
        }
        whole = got == a;
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    EXPECT_GE(asked_again_after, 1.0) << "asked again before the answer was due";
    EXPECT_LE(asked_again_after, 3.0) << "asked again only after the full time-out";
    EXPECT_TRUE(whole);
}

INSTANTIATE_TEST_SUITE_P(Sender, OverdueAnswer,
                         ::testing::Values(Damaged::subpacket_end, Damaged::restart_header,
                                           Damaged::zeof),
                         [](const auto& p) {
                             return p.param == Damaged::subpacket_end    ? "SubpacketEnd"
                                    : p.param == Damaged::restart_header ? "RestartHeader"
                                                                         : "Zeof";
                         });

// Position requests all over a file of several read-ahead pieces (32 KiB, each read from where
// the stream stands): back inside the piece being sent, back before it, to the piece's end,
// forward past it, just past the end of a piece that began at a requested position, far back.
// Every subpacket carries the file's bytes at its position, and the file arrives whole.
TEST_F(Sender, PositionRequestsAcrossTheFile) {
    Bytes a = random_bytes(150000, 21);
    std::string pa = make_file("wide", a);
    // When the stream reaches `first`, ask for `second` (each pair once, in order).
    const std::pair<uint32_t, uint32_t> requests[] = {
        {40000, 35000},  {50000, 1000},    {21000, 33768}, {40000, 70000},
        {75000, 102868}, {110000, 131072}, {140000, 500}};
    size_t next = 0;
    Bytes assembled(a.size());
    std::vector<uint8_t> have(a.size());
    bool ok = true;
    std::string bad;
    script([&](Wire& w) -> Task<> {
        // A 1 KiB receiver buffer keeps the sender in step: it waits after every 1 KiB.
        if (!co_await start_file(w, {.buffer = 1024})) {
            ok = false;
            co_return;
        }
        Header h;
        uint32_t want = 0; // the position the next ZDATA must carry
        for (;;) {
            h = co_await w.header();
            if (h.type < 0 || !h.crc_ok) {
                ok = false;
                co_return;
            }
            // Headers the sender sent before it saw the last request are passed over.
            if (h.type == ZEOF && h.pos() == want) break;
            if (h.type != ZDATA || h.pos() != want) continue;
            uint32_t pos = want;
            for (;;) {
                Sub sub = co_await w.sub(h.form);
                if (!sub.ok || pos + sub.data.size() > a.size()) {
                    ok = false;
                    co_return;
                }
                if (!std::equal(sub.data.begin(), sub.data.end(), a.begin() + pos)) {
                    bad += std::to_string(pos) + " ";
                }
                std::copy(sub.data.begin(), sub.data.end(), assembled.begin() + pos);
                std::fill(have.begin() + pos, have.begin() + pos + long(sub.data.size()), 1);
                pos += uint32_t(sub.data.size());
                if (sub.end == 'k') {
                    // The sender waits here: a request now finds it exactly at pos.
                    if (next < std::size(requests) && pos >= requests[next].first) {
                        want = requests[next++].second;
                        w.send_hex(ZRPOS, want);
                    } else {
                        w.send_hex(ZACK, pos);
                        want = pos;
                    }
                    break;
                }
                if (sub.end == 'h') {
                    want = pos;
                    break;
                }
            }
        }
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(next, std::size(requests));
    EXPECT_EQ(bad, "") << "subpackets at these positions carried other bytes";
    auto gap = std::find(have.begin(), have.end(), 0);
    EXPECT_EQ(gap - have.begin(), long(a.size())) << "the first byte never sent";
    EXPECT_TRUE(assembled == a);
}

// Bytes left in the buffer by an earlier file never answer a request in this one.
TEST_F(Sender, AnEarlierFilesBufferIsNeverReused) {
    Bytes a = random_bytes(100, 8), b = random_bytes(100, 9);
    std::string pa = make_file("one", a), pb = make_file("two", b);
    Collected cb;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w));
        co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
        // The request twice: the repeat is one the buffer may answer.
        CO_ASSERT_TRUE(co_await start_file(w, {.handshake = false}));
        w.send_hex(ZRPOS, 0);
        cb = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    EXPECT_EQ(send(pb, ZM_MODE_NEXT), ZM_SUCCESS);
    join();
    EXPECT_EQ(cb.data, b);
}

// A receiver with a small buffer: subpackets stay within it, also from the second file on.
TEST_F(Sender, SmallReceiverBuffer) {
    Bytes a = random_bytes(1000, 10), b = random_bytes(1000, 11);
    std::string pa = make_file("a", a), pb = make_file("b", b);
    Collected ca, cb;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w, {.buffer = 100}));
        ca = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(FULL_CAPS) | 100);
        CO_ASSERT_TRUE(co_await start_file(w, {.handshake = false}));
        cb = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(FULL_CAPS) | 100);
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    EXPECT_EQ(send(pb, ZM_MODE_NEXT), ZM_SUCCESS);
    join();
    EXPECT_EQ(ca.data, a);
    EXPECT_EQ(cb.data, b);
    ASSERT_GE(ca.subs.size(), 2u);
    EXPECT_EQ(ca.subs[0].length, 50u);
    EXPECT_EQ(ca.subs[0].end, 'i');
    EXPECT_EQ(ca.subs[1].end, 'k');
    for (auto& s : ca.subs)
        EXPECT_LE(s.length, 100u);
    for (auto& s : cb.subs) {
        EXPECT_LE(s.length, 100u);
        EXPECT_TRUE(s.end == 'k' || s.end == 'h');
    }
}

TEST_F(Sender, RepeatedZrinitAtTheOffer) {
    Bytes a = random_bytes(600, 12);
    std::string pa = make_file("a", a);
    Collected c;
    script([&](Wire& w) -> Task<> {
        co_await answer_handshake(w, FULL_CAPS);
        Header h;
        Sub t;
        CO_ASSERT_TRUE(co_await read_offer(w, &h, &t));
        w.send(hex_header(ZRINIT, flags(FULL_CAPS)) + "noise" + hex_header(ZRPOS, 0));
        c = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.data, a);
}

TEST_F(Sender, TenHeadersWithoutZrinit) {
    std::string pa = make_file("a", random_bytes(10, 13));
    std::string rest;
    script([&](Wire& w) -> Task<> {
        co_await w.header();
        std::string naks;
        for (int i = 0; i < 10; ++i)
            naks += hex_header(ZCOMPL, 0);
        w.send(naks);
        w.skipped().clear();
        for (int c; (c = co_await w.get(1500)) >= 0;)
            rest += char(c);
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_FAILURE);
    join();
    EXPECT_EQ(count_texts("Too many errors\r\n"), 1);
    std::string cancel = std::string(10, '\x18') + std::string(10, '\x08');
    ASSERT_GE(rest.size(), cancel.size());
    EXPECT_EQ(rest.substr(rest.size() - cancel.size()), cancel);
}

TEST_F(Sender, SilentReceiverTimesOut) {
    std::string pa = make_file("a", random_bytes(10, 14));
    uint64_t start = clock_now_ns();
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_FAILURE);
    uint64_t waited = clock_now_ns() - start;
    EXPECT_GE(waited, 19'500'000'000u);
    EXPECT_LE(waited, 21'000'000'000u);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"\r\n", "Time out\r\n"}));
    Bytes out = line_output();
    std::string expect =
        "rz\r" + hex_header(ZRQINIT, 0) + std::string(10, '\x18') + std::string(10, '\x08');
    EXPECT_EQ(std::string(out.begin(), out.end()), expect);
}

TEST_F(Sender, CarrierLossMidFile) {
    std::string pa = make_file("a", random_bytes(200000, 15));
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w));
        Header h = co_await w.header();
        co_await w.sub(h.form);
        co_await w.sub(h.form);
        hang_up(w);
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_FAILURE);
    join();
    EXPECT_GE(count_texts("Lost carrier\r\n"), 1);
}

TEST_F(Sender, OperatorAbortAtASubpacket) {
    std::string pa = make_file("a", random_bytes(100000, 16));
    reports.stop_on = "\r2048 ";
    std::string tail;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w));
        for (int c; (c = co_await w.get(1500)) >= 0;)
            tail += char(c);
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_FAILURE);
    join();
    EXPECT_EQ(count_texts("Cancelled by operator\r\n"), 1);
    EXPECT_EQ(reports.texts.back(), "Cancelled by operator\r\n");
    std::string cancel = std::string(10, '\x18') + std::string(10, '\x08');
    ASSERT_GE(tail.size(), cancel.size());
    EXPECT_EQ(tail.substr(tail.size() - cancel.size()), cancel);
}

TEST_F(Sender, MissingFileAndTooLargeFile) {
    std::string big = dir_ + "/huge";
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 32), 0);
    ::close(fd);
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {{dir_ + "/absent", "Can't find/open file\r\n"},
                 {big, "Can't send file of 4 GiB or more\r\n"}};
    for (const Case& c : cases) {
        reports = Reports{};
        std::string seen;
        script([&](Wire& w) -> Task<> {
            for (int ch; (ch = co_await w.get(800)) >= 0;)
                seen += char(ch);
        });
        EXPECT_EQ(send(c.path, ZM_MODE_NEXT), ZM_FAILURE);
        join();
        EXPECT_EQ(reports.texts, (std::vector<std::string>{"\r\n", c.text}));
        EXPECT_EQ(seen, std::string(10, '\x18') + std::string(10, '\x08'));
    }
}

// A file whose read fails in the data phase is no short file: the call fails.
TEST_F(Sender, ReadFailureIsNotAnEndOfFile) {
    std::string bad = "/proc/self/mem";
    bool got_eof = false;
    std::string tail;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w, {.handshake = false}));
        for (;;) {
            Header h = co_await w.header(1500);
            if (h.type < 0) break;
            got_eof |= h.type == ZEOF;
        }
        tail.assign(w.raw().end() - 20, w.raw().end());
    });
    EXPECT_EQ(send(bad, ZM_MODE_NEXT), ZM_FAILURE);
    join();
    EXPECT_FALSE(got_eof);
    EXPECT_EQ(count_texts("I/O Error\r\n"), 1);
    EXPECT_EQ(tail, std::string(10, '\x18') + std::string(10, '\x08'));
}

} // namespace
} // namespace zms

namespace zms {
namespace {

// A window: ZCRCQ every quarter of it, the receiver's ZACKs let the stream go on.
TEST_F(Sender, WindowPutsZcrcqEveryQuarter) {
    z->options.tx_window = 1024;
    Bytes a = random_bytes(6000, 17);
    std::string pa = make_file("w", a);
    Collected c;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w));
        c = co_await collect(w, 0);
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.data, a);
    // Spacing 256 caps the length at 256; the first file starts at half of it.
    ASSERT_GE(c.subs.size(), 2u);
    EXPECT_EQ(c.subs[0].length, 128u);
    EXPECT_EQ(c.subs[1].end, 'j');
    size_t since_q = 0;
    for (auto& s : c.subs) {
        EXPECT_LE(s.length, 256u);
        since_q += s.length;
        if (s.end == 'j') {
            EXPECT_GE(since_q, 256u);
            since_q = 0;
        }
        EXPECT_LT(since_q, 256u + 256u);
    }
}

// Escaping every control character was asked for and the receiver did not offer it: ZSINIT first,
// then no control character travels bare.
TEST_F(Sender, EscapeWishGoesOutWithZsinit) {
    z->options.escape_controls = 1;
    Bytes a(512);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = uint8_t(i);
    std::string pa = make_file("ctl", a);
    Header sinit;
    Sub attention;
    Collected c;
    bool bare_control = false;
    script([&](Wire& w) -> Task<> {
        co_await answer_handshake(w, FULL_CAPS);
        sinit = co_await w.header();
        attention = co_await w.sub(sinit.form);
        w.send_hex(ZACK, 1);
        Header h;
        Sub t;
        CO_ASSERT_TRUE(co_await read_offer(w, &h, &t));
        size_t mark = w.raw().size();
        w.send_hex(ZRPOS, 0);
        c = co_await collect(w, 0);
        const auto& raw = w.raw();
        for (size_t i = mark; i < raw.size(); ++i)
            // ZDLE starts every escape; a raw XON follows each ZCRCW subpacket.
            if ((raw[i] & 0x60) == 0 && raw[i] != 0x18 && raw[i] != 0x11) bare_control = true;
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    EXPECT_EQ(sinit.type, ZSINIT);
    EXPECT_EQ(sinit.form, 'B');
    EXPECT_EQ(sinit.p[ZF0], ESCCTL);
    EXPECT_TRUE(attention.ok);
    EXPECT_EQ(attention.end, 'k');
    EXPECT_EQ(attention.data, Bytes{0});
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.data, a);
    EXPECT_FALSE(bare_control);
}

} // namespace
} // namespace zms

namespace zms {
namespace {

// Without a timer the call fails at once, and the end exchange is left out: its reads could not
// time out.
TEST_F(Sender, NoFreeTimerSkipsTheEndExchange) {
    std::vector<TimerHandle> taken;
    for (TimerHandle t; (t = timer_alloc()) != nullptr;)
        taken.push_back(t);
    int16_t result = send("", ZM_MODE_END);
    for (TimerHandle t : taken)
        timer_free(t);
    EXPECT_EQ(result, ZM_FAILURE);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"\r\n", "No free timer handles\r\n"}));
    Bytes out = line_output();
    EXPECT_EQ(std::string(out.begin(), out.end()),
              std::string(10, '\x18') + std::string(10, '\x08'));
}

} // namespace
} // namespace zms

namespace zms {
namespace {

// A burst wasted far beyond the host's queues (a buffer the sender cannot see held it): after it
// the sender keeps no more than a window of its own unacknowledged, marked with ZCRCQ. When no
// mark is answered it asks with an empty ZCRCW within a few round trips. A receiver that never
// answers the marks answers only that: the window is off for the batch and the file streams on
// unmarked. One that answers them late (its answers come before that of the ZCRCW) keeps it.
class HiddenBuffer : public Sender, public ::testing::WithParamInterface<bool> {};

TEST_P(HiddenBuffer, TheSenderHoldsItsOwnWindow) {
    const bool answers_late = GetParam();
    Bytes a = random_bytes(300000, 31);
    std::string pa = make_file("hidden", a);
    std::string before_ends;
    uint32_t streamed = 0;
    int marks = 0;
    double stalled = -1;
    Bytes got;
    Collected rest;
    script([&](Wire& w) -> Task<> {
        CO_ASSERT_TRUE(co_await start_file(w));
        Header h = co_await w.header();
        for (uint32_t at = 0; at < 40000;) {
            Sub s = co_await w.sub(h.form);
            CO_ASSERT_TRUE(s.ok);
            before_ends += char(s.end);
            at += uint32_t(s.data.size());
        }
        w.send_hex(ZRPOS, 0);
        h = co_await data_header_at(w, 0);
        Sub r = co_await w.sub(h.form);
        CO_ASSERT_TRUE(r.ok && r.end == 'k');
        got = r.data;
        const uint32_t y = uint32_t(r.data.size());
        w.send_hex(ZACK, y);
        h = co_await data_header_at(w, y);
        CO_ASSERT_TRUE(h.type == ZDATA);
        std::vector<uint32_t> marked;
        for (;;) {
            uint64_t t = clock_now_ns();
            Sub s = co_await w.sub(h.form, 20000);
            CO_ASSERT_TRUE(s.ok);
            if (s.end == 'k' && s.data.empty()) {
                stalled = double(clock_now_ns() - t) / 1e9;
                break;
            }
            got.insert(got.end(), s.data.begin(), s.data.end());
            streamed += uint32_t(s.data.size());
            if (s.end == 'j') {
                ++marks;
                marked.push_back(y + streamed);
            }
        }
        if (answers_late) {
            for (uint32_t m : marked)
                w.send_hex(ZACK, m);
        }
        w.send_hex(ZACK, y + streamed);
        h = co_await data_header_at(w, y + streamed);
        rest = co_await collect(w, y + streamed, h);
        got.insert(got.end(), rest.data.begin(), rest.data.end());
        w.send_hex(ZRINIT, flags(FULL_CAPS));
    });
    EXPECT_EQ(send(pa, ZM_MODE_FIRST), ZM_SUCCESS);
    join();
    EXPECT_EQ(before_ends.find('j'), std::string::npos) << "marks on a clean line";
    EXPECT_GE(marks, 3);
    EXPECT_GE(streamed, ZM_AUTO_FLOOR);
    EXPECT_LE(streamed, ZM_AUTO_CEILING / 2 + 1024) << "more than the window unacknowledged";
    EXPECT_GE(stalled, 1.0);
    EXPECT_LE(stalled, 3.0) << "waited out the full time-out";
    ASSERT_TRUE(rest.ok);
    EXPECT_EQ(ends(rest).find('j') != std::string::npos, answers_late)
        << (answers_late ? "the window went off for late answers"
                         : "marks after the receiver ignored them");
    EXPECT_EQ(got, a);
}

INSTANTIATE_TEST_SUITE_P(Sender, HiddenBuffer, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "AnswersLate" : "NeverAnswers"; });

} // namespace
} // namespace zms
