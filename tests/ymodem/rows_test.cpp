// Every preset row end to end: the engine sending in one process and receiving in another over a
// socket pair, on the real clock, files compared byte for byte.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/child.h"
#include "common/scratch_dir.h"
#include "engine_fixture.h"

namespace {

struct TestFile {
    std::string name;
    std::string data;
};

struct Side {
    std::string dir;
    std::vector<Report> reports;
    int status;
};

// One side in a child: the port on fd, the row in the options, the calls of a run.
int run_side(int fd, int other_fd, int row, const std::string& dir, bool send,
             const std::vector<std::string>& names, int ready_fd = -1) {
    close(other_fd);
    clock_use_virtual(false);
    task_yield(); // the kernel's one-time start-up, before the port is up
    std::filesystem::current_path(dir);
    uart_reset();
    uart_attach_fds(0, fd, fd);
    if (port_install(0, 10240, 10240) != 1) return 100;
    port_set_line(0, 8, 0, 1);
    port_set_flow(0x17); // as the run sets it up: RTS holds the sender back when the ring fills
    *ym_options() = ym_presets[row];
    report_log = ReportLog{};
    if (ready_fd >= 0) { // the port is up: the other side may start
        uint8_t one = 1;
        if (write(ready_fd, &one, 1) != 1) return 101;
        close(ready_fd);
    }
    int done = 0;
    if (send) {
        uint16_t r = 1;
        for (size_t i = 0; i < names.size() && r != 0; i++) {
            r = ym_send_file(names[i].c_str(), record_progress);
            done += r;
        }
        if (r != 0) done += ym_send_file("", record_progress) != 0 ? 0 : 50;
    } else {
        while (ym_receive("", record_progress) != 0)
            done++;
    }
    std::ofstream out(dir + "/../" + (send ? "send" : "recv") + ".reports");
    for (const Report& r : report_log.reports)
        if (r.kind != 3 && r.kind != 4 && (r.kind != 8 || !r.text.empty()))
            out << r.kind << ' ' << r.value << ' ' << r.text << '\n';
    out.close();
    port_uninstall(0);
    uart_reset(); // closes the line, letting what is queued on it go first
    return done;
}

class RowTransfer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        base = scratch.path;
        std::filesystem::create_directory(base + "/out");
        std::filesystem::create_directory(base + "/in");
    }
    // Sends the files with the row; returns the exit statuses (files completed) of both sides.
    std::pair<int, int> transfer(int row, const std::vector<TestFile>& files) {
        std::vector<std::string> names;
        for (const TestFile& f : files) {
            std::ofstream(base + "/out/" + f.name, std::ios::binary) << f.data;
            struct timespec t[2] = {{645453000, 0}, {645453000, 0}};
            utimensat(AT_FDCWD, (base + "/out/" + f.name).c_str(), t, 0);
            names.push_back(f.name);
        }
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The sender's port first: a port being installed drops a byte already waiting.
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t send = start_child([&] {
            close(ready[0]);
            return run_side(sv[0], sv[1], row, base + "/out", true, names, ready[1]);
        });
        close(ready[1]);
        uint8_t one = 0;
        EXPECT_EQ(read(ready[0], &one, 1), 1);
        close(ready[0]);
        pid_t recv =
            start_child([&] { return run_side(sv[1], sv[0], row, base + "/in", false, {}); });
        close(sv[0]);
        close(sv[1]);
        int s = wait_child(send, 120);
        int r = wait_child(recv, 120);
        return {s, r};
    }
    std::string in_file(const std::string& name) const {
        std::ifstream in(base + "/in/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The side's reports (no block-by-block ones), the last 20 lines.
    std::string reports_of(const char* side) const {
        std::ifstream in(base + "/" + side + ".reports");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        std::string out;
        for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); i++)
            out += lines[i] + "\n";
        return out;
    }
    int64_t in_mtime(const std::string& name) const {
        struct stat st {};
        return stat((base + "/in/" + name).c_str(), &st) == 0 ? st.st_mtime : -1;
    }
    ScratchDir scratch{"ksz-rows"};
    std::string base;
};

std::string padded(const std::string& data, size_t block) {
    std::string s = data;
    s.resize((data.size() + block - 1) / block * block, 0x1A);
    return s;
}

// Rows without a header block: one file, written whole blocks into RECEIVE.$$$.
TEST_F(RowTransfer, HeaderlessRowsFillWholeBlocks) {
    for (int row : {0, 1, 5}) {
        SCOPED_TRACE(row);
        std::string data = random_bytes(2500, 40 + row);
        auto [s, r] = transfer(row, {{"ONE.BIN", data}});
        EXPECT_EQ(s, 1) << reports_of("send");
        EXPECT_EQ(r, 1) << reports_of("recv");
        // 128-byte blocks, or the 1024-byte plan (two of 1024, four of 128).
        EXPECT_TRUE(in_file("RECEIVE.$$$") == padded(data, 128));
        std::filesystem::remove(base + "/in/RECEIVE.$$$");
    }
}

// The name exchange gives the names; without a header the size is not known.
TEST_F(RowTransfer, NameExchangeRow) {
    std::vector<TestFile> files = {
        {"FOO.TXT", "foo contents"}, {"ABCDEFGH.BIN", random_bytes(3000, 2)}, {"EMPTY.TXT", ""}};
    auto [s, r] = transfer(2, files);
    EXPECT_EQ(s, 3);
    EXPECT_EQ(r, 3);
    for (const TestFile& f : files)
        EXPECT_EQ(in_file(f.name), padded(f.data, 128)) << f.name;
}

// Rows with a size in the header: sizes cut, dates kept, empty files kept, batch ends cleanly.
TEST_F(RowTransfer, HeaderRowsCutToSizeAndKeepDates) {
    for (int row : {3, 4, 6}) {
        SCOPED_TRACE(row);
        // Lower-case names: a header of kind 1 sends a DOS-shaped name lower-cased.
        // Stop-and-wait with 128-byte blocks pays a round trip a block: keep its file smaller.
        size_t b_size = row == 3 ? 9000 : 70000;
        std::vector<TestFile> files = {{"empty.txt", ""},
                                       {"a.txt", random_bytes(2500, 3)},
                                       {"b.bin", random_bytes(b_size, 4)},
                                       {"c.bin", random_bytes(2944, 5)}};
        auto [s, r] = transfer(row, files);
        EXPECT_EQ(s, 4) << reports_of("send");
        EXPECT_EQ(r, 4) << reports_of("recv");
        for (const TestFile& f : files) {
            EXPECT_TRUE(in_file(f.name) == f.data) << f.name;
            EXPECT_EQ(in_mtime(f.name), 645453000) << f.name;
        }
        std::string recv = reports_of("recv");
        EXPECT_NE(recv.find("1 2 No more files"), std::string::npos) << recv;
        for (const TestFile& f : files)
            std::filesystem::remove(base + "/in/" + f.name);
    }
}

} // namespace
