// The directory index behind case-insensitive names: read once, kept current by what is created
// and deleted here, and still right about what other programs do to the directory meanwhile.
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "dos_scratch.h"
#include "platform/dos/dos_path.h"

namespace {

class DosIndex : public DosScratch {
  protected:
    void SetUp() override {
        DosScratch::SetUp();
        dos_index_forget();
    }
    // The entry a name resolves to, as the find reports it; empty when none.
    std::string resolved(const std::string& name) const {
        DosFindRecord dta;
        DosFindRecord* saved = dos_get_dta();
        dos_set_dta(&dta);
        int r = dos_find_exact(path(name).c_str(), 0);
        dos_set_dta(saved);
        return r == 0 ? std::string(dta.name) : std::string();
    }
    void create(const std::string& name, const std::string& bytes) const {
        int h = dos_create(path(name).c_str(), 0);
        ASSERT_GE(h, 0) << name;
        ASSERT_EQ(dos_write(h, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
        dos_close(h);
    }
    // What a batch of received files does: each name not there yet, made, then found by another
    // spelling.
    void create_200_new_names() const {
        for (int i = 0; i < 200; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "n%05d.dat", i);
            std::string upper = name;
            for (char& c : upper)
                c = dos_fold(c);
            ASSERT_EQ(resolved(upper), "") << upper;
            create(upper, "n");
            ASSERT_EQ(resolved(name), upper);
        }
    }
    size_t entries() const {
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(dir);
             it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

TEST_F(DosIndex, CreatesAndDeletesMadeHereKeepItCurrentWithoutReadingAgain) {
    write("Existing.Txt", "old");
    uint32_t before = dos_index_reads();
    EXPECT_EQ(resolved("EXISTING.TXT"), "Existing.Txt");
    EXPECT_EQ(resolved("missing.txt"), "");
    ASSERT_EQ(dos_index_reads(), before + 1);

    create("NewOne.Dat", "fresh");
    EXPECT_EQ(resolved("NEWONE.DAT"), "NewOne.Dat");
    // A create by a case variant writes the file that is there, not a second one.
    create("newone.dat", "again");
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(read("NewOne.Dat"), "again");

    ASSERT_EQ(dos_delete(path("NEWONE.DAT").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(path("NewOne.Dat")));
    EXPECT_EQ(resolved("newone.dat"), "");
    EXPECT_EQ(dos_entry_kind(path("NewOne.dat").c_str()), DOS_ENTRY_NONE);
    // A create after the delete is found again under its new spelling.
    create("NEWONE.dat", "third");
    EXPECT_EQ(resolved("newone.DAT"), "NEWONE.dat");
    EXPECT_EQ(dos_index_reads(), before + 1);
}

TEST_F(DosIndex, WhatAnotherProgramDoesMeanwhileIsSeen) {
    write("Kept.Txt", "kept");
    ASSERT_EQ(resolved("KEPT.TXT"), "Kept.Txt");
    // The exact name made by someone else after the index was read: found, and existing for
    // every kind of look-up a received file goes through.
    write("Late.dat", "theirs");
    EXPECT_EQ(resolved("Late.dat"), "Late.dat");
    EXPECT_EQ(dos_file_exists_exact(path("Late.dat").c_str()), 1);
    EXPECT_EQ(dos_entry_kind(path("Late.dat").c_str()), DOS_ENTRY_FILE);
    int h = dos_open_received(path("Late.dat").c_str(), DOS_OPEN_READ);
    ASSERT_GE(h, 0);
    char buf[8] = {};
    EXPECT_EQ(dos_read(h, buf, sizeof buf), 6);
    dos_close(h);
    // Another spelling of someone else's new file, and someone else's delete: seen by the time
    // of the directory, which moves in clock ticks of a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    write("Other.Dat", "x");
    EXPECT_EQ(resolved("OTHER.DAT"), "Other.Dat");
    std::filesystem::remove(path("Kept.Txt"));
    EXPECT_EQ(resolved("KEPT.TXT"), "");
    EXPECT_EQ(dos_entry_kind(path("kept.txt").c_str()), DOS_ENTRY_NONE);
}

TEST_F(DosIndex, TenThousandEntriesAreReadOnceForManyLookUpsAndCreates) {
    for (int i = 0; i < 10000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "E%05d.txt", i);
        write(name, "e");
    }
    // Two spellings of one name: the first by byte order is taken.
    write("twin.TXT", "lower");
    write("Twin.txt", "upper");
    uint32_t before = dos_index_reads();
    EXPECT_EQ(resolved("e09999.TXT"), "E09999.txt");
    EXPECT_EQ(resolved("TWIN.TXT"), "Twin.txt");
    create_200_new_names();
    EXPECT_EQ(resolved("e00000.TXT"), "E00000.txt");
    EXPECT_EQ(entries(), 10202u);
    EXPECT_EQ(dos_index_reads(), before + 1);
}

TEST_F(DosIndex, ATableReadAtItsSizeGrowsWithTheCreatesMadeHere) {
    // Directories whose table, made at the size the read found, fills up with the creates that
    // follow and is made again, once or several times.
    for (int held : {0, 40, 3000}) {
        SCOPED_TRACE(held);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        dos_index_forget();
        for (int i = 0; i < held; ++i) {
            char name[24];
            std::snprintf(name, sizeof name, "Present%05d.Txt", i);
            write(name, "p");
        }
        uint32_t before = dos_index_reads();
        EXPECT_EQ(resolved("NOTHERE.TXT"), "");
        create_200_new_names();
        for (int i = 0; i < held; i += 7) {
            char name[24];
            std::snprintf(name, sizeof name, "PRESENT%05d.TXT", i);
            char spelled[24];
            std::snprintf(spelled, sizeof spelled, "Present%05d.Txt", i);
            ASSERT_EQ(resolved(name), spelled);
        }
        EXPECT_EQ(resolved("n00199.DAT"), "N00199.DAT");
        EXPECT_EQ(dos_index_reads(), before + 1);
    }
}

TEST_F(DosIndex, AHundredThousandEntriesAreNeverReadForShortNamesAndOnceForLongOnes) {
    for (int i = 0; i < 100000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Old%06d.txt", i);
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    write("Tw1.dat", "upper");
    write("tW1.DAT", "lower");
    uint32_t before = dos_index_reads();
    // Names of few letters are looked for by their spellings: found by byte order, made, found
    // again in another spelling, all without reading the directory.
    EXPECT_EQ(resolved("TW1.DAT"), "Tw1.dat");
    EXPECT_EQ(resolved("oLD000042.TXT"), "Old000042.txt");
    create_200_new_names();
    EXPECT_EQ(dos_index_reads(), before);
    // Another program's new spelling of a name just looked for is seen.
    EXPECT_EQ(resolved("MX1.DAT"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    write("Mx1.Dat", "theirs");
    EXPECT_EQ(resolved("MX1.DAT"), "Mx1.Dat");
    EXPECT_EQ(dos_entry_kind(path("mx1.dat").c_str()), DOS_ENTRY_FILE);
    // A name of many letters reads the directory, once, and every entry is in the index.
    EXPECT_EQ(resolved("LONGERNAME.TXT"), "");
    create("LongerName.txt", "l");
    EXPECT_EQ(resolved("longername.TXT"), "LongerName.txt");
    EXPECT_EQ(dos_index_reads(), before + 1);
    for (int i = 0; i < 100000; i += 97) {
        char name[16];
        std::snprintf(name, sizeof name, "OLD%06d.TXT", i);
        std::string spelled = name;
        spelled[1] = 'l';
        spelled[2] = 'd';
        for (size_t k = 10; k < 13; ++k)
            spelled[k] = static_cast<char>(spelled[k] - 'A' + 'a');
        ASSERT_EQ(resolved(std::string(name) + "X"), "");
        ASSERT_EQ(dos_index_match(dir, std::string(name)), spelled);
    }
    EXPECT_EQ(dos_index_reads(), before + 1);
}

} // namespace
