// The engine on COM1 over a socket pair, on the virtual clock, with a scripted peer on the other
// end and every progress report recorded. Files live in a scratch directory that is the current
// directory during the test.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "kernel/kernel.h"
#include "peer.h"
#include "platform/host/clock.h"
#include "platform/machine/idle.h"
#include "platform/machine/uart.h"
#include "serial/port.h"
#include "ymodem/ymodem.h"

struct Report {
    uint16_t kind;
    std::string text;
    uint32_t value;
    bool operator==(const Report&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Report& r);

// The reports of the running call, and how to answer each (1 unless a test says otherwise).
struct ReportLog {
    std::vector<Report> reports;
    std::function<uint16_t(const Report&)> answer;
};
extern ReportLog report_log;
uint16_t record_progress(uint16_t kind, const char* text, uint32_t value);

// Ends the test binary when a call runs past this much virtual time: a hung call is a failure.
constexpr uint64_t WATCHDOG_VIRTUAL_NS = 4000ull * 1000000000ull;

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the peer's script; the engine call follows in the test body.
    ScriptPeer& peer() { return *peer_; }
    void use_row(int row) { *ym_options() = ym_presets[row]; }
    const std::vector<Report>& reports() const { return report_log.reports; }
    // What the engine put on the line, from the peer's view.
    const Bytes& wire() const { return peer_->received(); }

    // Lets the line carry what the engine queued: until the peer holds at least n bytes, or, for
    // n 0, until nothing more arrives for a few ticks of virtual time.
    void settle_wire(size_t n);

    std::string dir;
    void write_file(const std::string& name, const std::string& bytes) const;
    std::string read_file(const std::string& name) const;
    bool exists(const std::string& name) const;

  private:
    std::unique_ptr<ScriptPeer> peer_;
    std::string old_cwd_;
    ScratchDir scratch_{"ksz-ym"};
};

std::string random_bytes(size_t n, uint32_t seed);
// The ten bytes of the cancel sequence.
Bytes cancel_sequence();
// Position of needle in hay from `from`, or npos.
size_t find_bytes(const Bytes& hay, const Bytes& needle, size_t from = 0);
