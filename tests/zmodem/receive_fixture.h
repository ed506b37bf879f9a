// Receiver tests: COM1 on a socket pair whose far end is a ScriptedSender, the virtual clock, a
// scratch receive directory, and the progress texts the engine reported.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "receive_peer.h"
#include "zmodem/zm_context.h"

// Header types and subpacket ends, as the tests spell them.
enum : uint8_t {
    H_ZRQINIT = 0,
    H_ZRINIT = 1,
    H_ZSINIT = 2,
    H_ZACK = 3,
    H_ZFILE = 4,
    H_ZSKIP = 5,
    H_ZNAK = 6,
    H_ZFIN = 8,
    H_ZRPOS = 9,
    H_ZDATA = 10,
    H_ZEOF = 11,
    H_ZCRC = 13,
    H_ZCOMPL = 15,
    H_ZFREECNT = 17,
    H_ZCOMMAND = 18,
};
enum : uint8_t { END_CRCE = 0x68, END_CRCG = 0x69, END_CRCQ = 0x6A, END_CRCW = 0x6B };

// One file the standard script offers.
struct OfferedFile {
    std::string name; // as it goes on the line
    std::string content;
    uint32_t mtime = 1700000000;
    uint8_t conversion = 1;
    uint8_t management = 0;
    uint8_t zf3 = 0;
};

class ReceiveTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The usual sender, one answer per header type: ZRINIT gets the next file's offer (ZFIN after
    // the last; a ZRINIT before the data were asked for gets the same offer again), ZSKIP the next
    // offer, ZRPOS the file from there and its ZEOF, ZCRC the file's CRC-32, ZFIN "OO". An empty
    // batch ends the session at once. A test replaces only the answers its case is about.
    void script_batch(std::vector<OfferedFile> files);
    using Answer = std::function<void(const PeerHeader&)>;
    // From now on `type` is answered by `reply` (an empty one: not at all); script_batch first.
    void answer(uint8_t type, Answer reply);
    // What the usual sender answers to h, for a replaced answer that falls back to it.
    void usual_answer(const PeerHeader& h);
    // The current file from `position` on in subpackets of `chunk` bytes, then its ZEOF.
    void send_file_from(uint32_t position, size_t chunk = 1024);
    // Every answer dropped: the sender goes quiet.
    void fall_silent();
    // A ZSINIT carrying `attention` on the first ZRINIT, and ZRQINIT once it is acknowledged;
    // the usual offer then follows.
    void attention_first(std::string attention);
    // zm_receive with the scratch prefix until it returns 0; the results of every call.
    std::vector<int16_t> receive_batch(int max_calls = 64);
    int16_t receive_once();
    // Runs `body` in a child process restricted as a receiving run is, the receive directory its
    // current one; the child's exit status (-1 when it hung). Only where the kernel and the build
    // have every piece (can_restrict).
    int restricted(const std::function<int()>& body);
    static bool can_restrict();
    void settle();

    std::string path_of(const std::string& name) const { return dir + "/" + name; }
    bool exists(const std::string& name) const;
    std::string read_file(const std::string& name) const;
    void write_file(const std::string& name, const std::string& content, uint32_t mtime) const;
    uint32_t mtime_of(const std::string& name) const;
    std::vector<std::string> dir_entries() const;
    bool reported(const std::string& text) const;         // some progress text equals it
    size_t reported_index(const std::string& text) const; // first index, or npos
    std::vector<PeerHeader> headers_of(uint8_t type) const;
    // Descriptors the process holds: a handle the receiver left open shows up here.
    static int open_fds();

    std::unique_ptr<ScriptedSender> peer;
    ZmodemOptions* options = nullptr;
    ZmodemContext* context = nullptr;
    std::optional<ScratchDir> scratch; // made afresh by each SetUp, as some tests restart
    std::string parent; // the scratch directory's own parent: nothing may appear there
    std::string dir;
    std::string prefix;
    int line_fd = -1;

    // Script state of script_batch.
    std::vector<OfferedFile> batch;
    size_t batch_index = 0;
    bool batch_done = false; // the current file's data were asked for
    Answer answers[256];
};

// Texts handed to the progress callback, in order; the callback answers 0 once a text equal to
// abort_at has been reported (empty: never).
extern std::vector<std::string> progress_texts;
extern std::string abort_at;
uint16_t record_progress(uint16_t kind, const char* text, uint16_t value);
