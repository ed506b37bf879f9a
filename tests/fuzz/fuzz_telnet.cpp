// The telnet decoder on any mix of data, option commands, subnegotiations and other commands,
// read in one piece and in pieces cut anywhere (inside a command too) with answers taken between
// them: the data out is the data in, every option ends in the state the peer last asked for when
// we agree to it (else off), options we do not keep are never agreed, and answers never outgrow
// the requests (so no two ends can loop).
//
// The input is a script, one operation a byte (low three bits), with its argument in the high
// five bits and the bytes that follow:
//   0-2 data: (arg) bytes follow            3 negotiation: verb arg&3, the option follows
//   4 subnegotiation: the option and (arg) bytes follow    5 another command (NOP, GA, ...)
//   6 a read ends (arg) bytes before here   7 a read ends here and (arg*3) bytes of answers go
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host/line_telnet.h"

namespace {

constexpr uint8_t CR = '\r';

struct Script {
    std::vector<uint8_t> raw;  // the peer's bytes
    std::vector<uint8_t> data; // the data they carry
    struct Cut {
        size_t at;
        size_t answer_room; // answers taken after this read, at most this many bytes
    };
    std::vector<Cut> cuts;
    struct Request {
        size_t end; // where its last byte is in raw
        uint8_t side, option;
        bool on;
    };
    std::vector<Request> requests; // the negotiation commands the peer sent
    // The state the peer last asked for, by side (0: ours, DO/DONT; 1: its own, WILL/WONT) and
    // option: 0 never asked, 1 on, 2 off.
    uint8_t asked[2][256] = {};
};

bool agreed(int side, int option) {
    return option == TELNET_BINARY || option == TELNET_SGA ||
           (side == TELNET_US && option == TELNET_ECHO);
}

void put_data(Script& s, uint8_t c) {
    s.data.push_back(c);
    s.raw.push_back(c);
    if (c == TELNET_IAC) s.raw.push_back(TELNET_IAC);
    // The peer's CR is followed by NUL once it has said it will not send binary.
    bool binary = s.asked[TELNET_HIM][TELNET_BINARY] != 2;
    if (c == CR && !binary) s.raw.push_back(0);
}

Script build(const uint8_t* in, size_t size) {
    Script s;
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < size ? in[i++] : 0; };
    while (i < size) {
        uint8_t op = in[i++];
        uint8_t arg = static_cast<uint8_t>(op >> 3);
        switch (op & 7) {
        case 0:
        case 1:
        case 2:
            for (int k = 0; k < arg && i < size; ++k)
                put_data(s, in[i++]);
            break;
        case 3: {
            uint8_t verb = static_cast<uint8_t>(TELNET_WILL + (arg & 3));
            uint8_t option = next();
            s.raw.insert(s.raw.end(), {TELNET_IAC, verb, option});
            int side = verb == TELNET_DO || verb == TELNET_DONT ? TELNET_US : TELNET_HIM;
            bool on = verb == TELNET_DO || verb == TELNET_WILL;
            s.asked[side][option] = on ? 1 : 2;
            s.requests.push_back({s.raw.size(), static_cast<uint8_t>(side), option, on});
            break;
        }
        case 4: {
            s.raw.insert(s.raw.end(), {TELNET_IAC, TELNET_SB});
            for (int k = 0; k <= arg && i < size; ++k) { // the option, then what it says
                uint8_t c = in[i++];
                s.raw.push_back(c);
                if (c == TELNET_IAC) s.raw.push_back(TELNET_IAC);
            }
            s.raw.insert(s.raw.end(), {TELNET_IAC, TELNET_SE});
            break;
        }
        case 5: // NOP, data mark, break, IP, AO, AYT, EC, EL, GA; and a stray SE
            s.raw.insert(s.raw.end(), {TELNET_IAC, static_cast<uint8_t>(TELNET_SE + arg % 10)});
            break;
        case 6: {
            size_t last = s.cuts.empty() ? 0 : s.cuts.back().at;
            size_t at = s.raw.size() > arg ? s.raw.size() - arg : 0;
            if (at > last) s.cuts.push_back({at, 0});
            break;
        }
        default:
            s.cuts.push_back({s.raw.size(), size_t(arg) * 3});
            break;
        }
    }
    return s;
}

// Decodes raw[from, to) from an exact-size copy into an exact-size buffer, so a read past
// either is caught.
void decode_piece(LineTelnet& t, const Script& s, size_t from, size_t to,
                  std::vector<uint8_t>& data) {
    size_t n = to - from;
    uint8_t* raw = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    uint8_t* out = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (n) std::memcpy(raw, s.raw.data() + from, n);
    size_t got = line_telnet_decode(t, raw, n, out);
    if (got > n) std::abort();
    data.insert(data.end(), out, out + got);
    std::free(raw);
    std::free(out);
}

// Takes answers (at most room bytes) and checks each one; returns the bytes taken.
size_t take(LineTelnet& t, size_t room) {
    std::vector<uint8_t> out(room ? room : 1);
    size_t n = line_telnet_take_answers(t, out.data(), room);
    if (n > room || n % 3 != 0) std::abort();
    for (size_t k = 0; k < n; k += 3) {
        uint8_t verb = out[k + 1], option = out[k + 2];
        if (out[k] != TELNET_IAC || verb < TELNET_WILL) std::abort();
        int side = verb == TELNET_WILL || verb == TELNET_WONT ? TELNET_US : TELNET_HIM;
        bool on = verb == TELNET_WILL || verb == TELNET_DO;
        if (on && !agreed(side, option)) std::abort(); // an option we do not keep, agreed
    }
    return n;
}

void check_state(const LineTelnet& t, const Script& s) {
    for (int side = 0; side < 2; ++side) {
        for (int option = 0; option < 256; ++option) {
            bool on = t.q[side][option] != TELNET_NO;
            bool want = false;
            if (agreed(side, option)) {
                uint8_t a = s.asked[side][option];
                want = a == 0 || a == 1; // never asked: as we asked at start-up
            }
            if (on != want) std::abort();
        }
    }
}

void run(const Script& s, bool in_pieces) {
    static LineTelnet t;
    line_telnet_reset(t);
    std::vector<uint8_t> data;
    size_t answered = 0, from = 0;
    if (in_pieces) {
        for (const Script::Cut& c : s.cuts) {
            decode_piece(t, s, from, c.at, data);
            from = c.at;
            answered += take(t, c.answer_room);
        }
    }
    decode_piece(t, s, from, s.raw.size(), data);
    answered += take(t, 3 * 2 * 256);
    if (take(t, 3 * 2 * 256) != 0) std::abort(); // everything owed was taken
    if (data != s.data) std::abort();
    check_state(t, s);
    // Five requests at start-up, and at most one answer a request after them.
    if (answered > 3 * (5 + s.requests.size())) std::abort();
}

// One request at a time, everything owed taken before its last byte and after it: a request
// gets at most one answer, about its option, and none when it asks for the state in force.
void run_by_request(const Script& s) {
    static LineTelnet t;
    line_telnet_reset(t);
    std::vector<uint8_t> data;
    size_t from = 0;
    for (const Script::Request& r : s.requests) {
        decode_piece(t, s, from, r.end - 1, data);
        take(t, 3 * 2 * 256);
        uint8_t before = t.q[r.side][r.option];
        decode_piece(t, s, r.end - 1, r.end, data);
        from = r.end;
        uint8_t answer[3 * 2 * 256];
        size_t n = line_telnet_take_answers(t, answer, sizeof answer);
        if (n > 3 || (n == 3 && answer[2] != r.option)) std::abort();
        if (n > 0 && before == (r.on ? TELNET_YES : TELNET_NO)) std::abort();
    }
    decode_piece(t, s, from, s.raw.size(), data);
    if (data != s.data) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    Script s = build(in, size);
    run(s, false);
    run(s, true);
    run_by_request(s);
    return 0;
}
