// A scratch directory of real host files for the DOS layer's tests.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "common/scratch_dir.h"
#include "platform/dos/dos.h"

class DosScratch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path.empty());
        dir = scratch_.path;
        dos_set_dta(nullptr);
    }
    std::string path(const std::string& name) const { return scratch_ / name; }
    void write(const std::string& name, const std::string& bytes) const {
        write_file(path(name), bytes);
    }
    std::string read(const std::string& name) const { return read_file(path(name)); }
    // The same path written the DOS way: drive, backslashes, upper case.
    std::string dos_form(const std::string& name) const {
        std::string s = "C:" + path(name);
        for (char& c : s) {
            if (c == '/') c = '\\';
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return s;
    }
    ScratchDir scratch_{"ksz-dos"};
    std::string dir;
};
