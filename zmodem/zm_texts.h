// The engine's progress texts and the one reading of them that the engine and the display share.
//
// The display tells a report's meaning from its first characters only, so every fixed text is
// written here together with the kind it must read as; a text edited into another kind does not
// compile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// What a progress text tells, by its beginning, in the order the beginnings are tested.
enum class ZmTextKind : uint8_t {
    skipping,   // " -> sk...": the receiver refuses the file on offer
    size,       // any other text beginning with a space: a file size after two spaces
    position,   // CR and a digit: the position reached
    ending,     // CR, LF and 'E': the end of the batch begins
    line_end,   // CR, LF and anything else: a new file (or the end) follows
    line_other, // CR and anything else
    done,       // "Done"
    cancelled,  // "Cancel...": the transfer was cancelled
    too_many,   // "Too...": a retry budget is used up
    totals,     // "Total...": the batch totals
    message,    // one of the engine's other fixed texts
    name,       // anything else: a file name, when one is due
};

// Fixed texts: the text and its NUL, with the kind it reads as. Only the text is handed on.
template <size_t N> struct ZmText {
    ZmTextKind kind;
    char text[N];
};

namespace zm_texts_detail {

constexpr bool starts_with(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix)
        if (*text != *prefix) return false;
    return true;
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The display shows CR as '~' and LF as '|'; a text that begins with those reads as the line end
// it shows.
constexpr bool is_cr(char c) {
    return c == '\r' || c == '~';
}
constexpr bool is_lf(char c) {
    return c == '\n' || c == '|';
}

// The kind by the first characters alone: a text that none of them marks reads as a name.
constexpr ZmTextKind kind_by_beginning(const char* t) {
    if (t[0] == '\r' && is_digit(t[1])) return ZmTextKind::position;
    if (t[0] == ' ') {
        if (t[1] == '-' && t[2] == '>' && t[3] != '\0' && t[4] == 's' && t[5] == 'k')
            return ZmTextKind::skipping;
        return ZmTextKind::size;
    }
    if (is_cr(t[0])) {
        if (!is_lf(t[1])) return ZmTextKind::line_other;
        return t[2] == 'E' ? ZmTextKind::ending : ZmTextKind::line_end;
    }
    if (starts_with(t, "Done")) return ZmTextKind::done;
    if (starts_with(t, "Cancel")) return ZmTextKind::cancelled;
    if (starts_with(t, "Too")) return ZmTextKind::too_many;
    if (starts_with(t, "Total")) return ZmTextKind::totals;
    return ZmTextKind::name;
}

} // namespace zm_texts_detail

// A fixed text of the given kind; one whose beginning reads otherwise stops the build.
template <size_t N> consteval ZmText<N> zm_text(ZmTextKind kind, const char (&s)[N]) {
    ZmText<N> t{kind, {}};
    for (size_t i = 0; i < N; ++i)
        t.text[i] = s[i];
    ZmTextKind read = zm_texts_detail::kind_by_beginning(s);
    if (read != kind && !(kind == ZmTextKind::message && read == ZmTextKind::name))
        throw "the text does not read as its kind";
    return t;
}

inline constexpr auto ZM_MSG_CANT_OPEN = zm_text(ZmTextKind::message, "Can't find/open file\r\n");
inline constexpr auto ZM_MSG_NO_TIMER = zm_text(ZmTextKind::message, "No free timer handles\r\n");
inline constexpr auto ZM_MSG_REMOTE_CANCEL =
    zm_text(ZmTextKind::cancelled, "Cancelled by remote\r\n");
inline constexpr auto ZM_MSG_OPERATOR_CANCEL =
    zm_text(ZmTextKind::cancelled, "Cancelled by operator\r\n");
inline constexpr auto ZM_MSG_LOST_CARRIER = zm_text(ZmTextKind::message, "Lost carrier\r\n");
inline constexpr auto ZM_MSG_BAD_ESCAPE =
    zm_text(ZmTextKind::message, "Got bad escape sequence\r\n");
inline constexpr auto ZM_MSG_GARBAGE = zm_text(ZmTextKind::message, "Garbage count exceeded\r\n");
inline constexpr auto ZM_MSG_BAD_DATA_CRC = zm_text(ZmTextKind::message, "Bad data CRC\r\n");
inline constexpr auto ZM_MSG_BAD_HEADER_CRC = zm_text(ZmTextKind::message, "Bad header CRC\r\n");
inline constexpr auto ZM_MSG_TOO_LONG = zm_text(ZmTextKind::message, "Data subpacket too long\r\n");
inline constexpr auto ZM_MSG_TIMEOUT = zm_text(ZmTextKind::message, "Time out\r\n");
inline constexpr auto ZM_MSG_GOT_ERROR = zm_text(ZmTextKind::message, "Got ERROR\r\n");
inline constexpr auto ZM_MSG_GOT_ZNAK = zm_text(ZmTextKind::message, "Got ZNAK\r\n");
inline constexpr auto ZM_MSG_BAD_SUBPACKET = zm_text(ZmTextKind::message, "Bad data subpacket\r\n");
inline constexpr auto ZM_MSG_IO_ERROR = zm_text(ZmTextKind::message, "I/O Error\r\n");
inline constexpr auto ZM_MSG_DISK_FULL = zm_text(ZmTextKind::message, "Disk full\r\n");
inline constexpr auto ZM_MSG_TOO_MANY_ERRORS = zm_text(ZmTextKind::too_many, "Too many errors\r\n");
inline constexpr auto ZM_MSG_SKIPPING = zm_text(ZmTextKind::skipping, " -> skipping");
inline constexpr auto ZM_MSG_SKIPPED =
    zm_text(ZmTextKind::message, "File skipped by receiver request");
inline constexpr auto ZM_MSG_DISK_ERROR =
    zm_text(ZmTextKind::size, " -> Disk error opening/creating file ");
inline constexpr auto ZM_MSG_NEW_LINE = zm_text(ZmTextKind::line_end, "\r\n");
inline constexpr auto ZM_MSG_ENDING = zm_text(ZmTextKind::ending, "\r\nEnding ZMODEM session...");
inline constexpr auto ZM_MSG_DONE = zm_text(ZmTextKind::done, "Done\r\n");
// The sender's own refusals and failures.
inline constexpr auto ZM_MSG_TOO_LARGE =
    zm_text(ZmTextKind::message, "Can't send file of 4 GiB or more\r\n");
inline constexpr auto ZM_MSG_NAME_TOO_LONG =
    zm_text(ZmTextKind::message, "Can't send file: name too long\r\n");
inline constexpr auto ZM_MSG_NO_MEMORY =
    zm_text(ZmTextKind::message, "No memory for the transfer buffer\r\n");

// Every fixed text, for telling them from file names.
inline constexpr const char* ZM_FIXED_TEXTS[] = {
    ZM_MSG_CANT_OPEN.text,
    ZM_MSG_NO_TIMER.text,
    ZM_MSG_REMOTE_CANCEL.text,
    ZM_MSG_OPERATOR_CANCEL.text,
    ZM_MSG_LOST_CARRIER.text,
    ZM_MSG_BAD_ESCAPE.text,
    ZM_MSG_GARBAGE.text,
    ZM_MSG_BAD_DATA_CRC.text,
    ZM_MSG_BAD_HEADER_CRC.text,
    ZM_MSG_TOO_LONG.text,
    ZM_MSG_TIMEOUT.text,
    ZM_MSG_GOT_ERROR.text,
    ZM_MSG_GOT_ZNAK.text,
    ZM_MSG_BAD_SUBPACKET.text,
    ZM_MSG_IO_ERROR.text,
    ZM_MSG_DISK_FULL.text,
    ZM_MSG_TOO_MANY_ERRORS.text,
    ZM_MSG_SKIPPING.text,
    ZM_MSG_SKIPPED.text,
    ZM_MSG_DISK_ERROR.text,
    ZM_MSG_NEW_LINE.text,
    ZM_MSG_ENDING.text,
    ZM_MSG_DONE.text,
    ZM_MSG_TOO_LARGE.text,
    ZM_MSG_NAME_TOO_LONG.text,
    ZM_MSG_NO_MEMORY.text,
};

inline bool zm_is_fixed_text(const char* text) {
    for (const char* fixed : ZM_FIXED_TEXTS)
        if (std::strcmp(text, fixed) == 0) return true;
    return false;
}

// The kind of any progress text, fixed or composed.
inline ZmTextKind zm_text_kind(const char* text) {
    ZmTextKind kind = zm_texts_detail::kind_by_beginning(text);
    if (kind == ZmTextKind::name && zm_is_fixed_text(text)) return ZmTextKind::message;
    return kind;
}
