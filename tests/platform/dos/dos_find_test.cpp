/*
 * Checks DOS directory searches against a scratch directory that mixes regular files with
 * directories, a FIFO, a socket and links. A search starts with dos_find_first, which fills the
 * DTA current at that moment, and goes on with dos_find_next until a nonzero code comes back. The
 * position belongs to the DTA, so changing the DTA changes which search continues. The tests also
 * tie searching to open, create and the existence test: names resolve without regard to case, but
 * only a search treats * and ? as wildcards.
 */
#include <algorithm>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "dos_scratch.h"

namespace {

// The caller's DTA is put back because dta is local, and the layer would otherwise be left
// pointing at a dead record. Any nonzero code ends the loop, so a failed search and one without
// matches both give an empty list.
std::vector<std::string> find_all(const std::string& pattern, uint8_t mask = 0) {
    std::vector<std::string> names;
    DosFindRecord dta;
    DosFindRecord* saved = dos_get_dta();
    dos_set_dta(&dta);
    for (int r = dos_find_first(pattern.c_str(), mask); r == 0; r = dos_find_next())
        names.emplace_back(dta.name);
    dos_set_dta(saved);
    return names;
}

using Names = std::vector<std::string>;

class DosFind : public DosScratch {
  protected:
    void SetUp() override {
        DosScratch::SetUp();
        // Each file holds its own name, so its size is the length of that name: Notes.txt has 9
        // bytes, which a later test expects in dta.size.
        for (const char* name :
             {"FILE1.ZIP", "file2.zip", "Notes.txt", "README", ".profile", "a.b.c", "data.tar.gz"})
            write(name, name);
        // Things that are not regular files, named so that every pattern would take them.
        std::filesystem::create_directory(path("sub.zip"));
        std::filesystem::create_directory(path("Sub"));
        ASSERT_EQ(mkfifo(path("pipe.zip").c_str(), 0600), 0);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string sock = path("sock.zip");
        // The address has a short fixed array for the path, so an overlong scratch path must stop
        // here, before the copy. Being strictly shorter also leaves a NUL from the zeroed struct.
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        std::copy(sock.begin(), sock.end(), addr.sun_path);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The directory entry made by bind stays after the close, and that entry is all the tests
        // need.
        close(s);
        // A link is judged by its target: this one leads to a device and is not found, while
        // link.txt leads to a regular file and is.
        std::filesystem::create_symlink("/dev/null", path("null.zip"));
        std::filesystem::create_symlink("Notes.txt", path("link.txt"));
    }
};

} // namespace

TEST_F(DosFind, WildcardsMatchRegularFilesOnly) {
    // Names are compared in order, so results must come sorted by byte value: the dot first, then
    // upper case, then lower case. As in DOS, README.* and *.* also take a name without an
    // extension. A star can span dots, as *.GZ does with data.tar.gz.
    const struct {
        const char* pattern;
        Names names;
    } cases[] = {
        {"*.ZIP", {"FILE1.ZIP", "file2.zip"}},
        {"*.zip", {"FILE1.ZIP", "file2.zip"}},
        {"FILE?.ZIP", {"FILE1.ZIP", "file2.zip"}},
        {"?ILE2.*", {"file2.zip"}},
        {"*.TXT", {"Notes.txt", "link.txt"}},
        {"README.*", {"README"}},
        {"*.GZ", {"data.tar.gz"}},
        {"*.b.*", {"a.b.c"}},
        {".*", {".profile"}},
        {"*",
         {".profile", "FILE1.ZIP", "Notes.txt", "README", "a.b.c", "data.tar.gz", "file2.zip",
          "link.txt"}},
        {"*.*",
         {".profile", "FILE1.ZIP", "Notes.txt", "README", "a.b.c", "data.tar.gz", "file2.zip",
          "link.txt"}},
        {"*.EXE", {}},
        {"??", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_all(path(c.pattern)), c.names) << c.pattern;
        // The DOS form upper-cases the directory part too, so every level of the path has to be
        // matched without regard to case.
        EXPECT_EQ(find_all(dos_form(c.pattern)), c.names) << c.pattern;
    }
}

TEST_F(DosFind, EveryMaskFindsEveryRegularFileAndNoOther) {
    chmod(path("Notes.txt").c_str(), 0444);
    Names all = find_all(path("*"));
    // In DOS, 0x10 would add directories and 0x08 would ask for the volume label; here the mask
    // changes nothing, and the read-only file is found even with mask 0.
    for (uint8_t mask :
         std::initializer_list<uint8_t>{0x00, 0x01, 0x02, 0x04, 0x07, 0x08, 0x10, 0x16, 0x20, 0x3F})
        EXPECT_EQ(find_all(path("*"), mask), all) << int(mask);

    DosFindRecord dta;
    dos_set_dta(&dta);
    ASSERT_EQ(dos_find_first(path("notes.TXT").c_str(), 0), 0);
    EXPECT_STREQ(dta.name, "Notes.txt");
    EXPECT_EQ(dta.attribute & DOS_ATTR_READONLY, DOS_ATTR_READONLY);
    EXPECT_EQ(dta.attribute & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY), 0);
    EXPECT_EQ(dta.size, 9u);
    ASSERT_EQ(dos_find_first(path("README").c_str(), 0), 0);
    EXPECT_EQ(dta.attribute & DOS_ATTR_READONLY, 0);
    // A dot-file is found like any other name.
    ASSERT_EQ(dos_find_first(path(".PROFILE").c_str(), 0), 0);
    EXPECT_STREQ(dta.name, ".profile");
    // Named exactly, the non-files are still not found.
    for (const char* name : {"sub.zip", "Sub", "pipe.zip", "sock.zip", "null.zip"})
        EXPECT_EQ(dos_find_first(path(name).c_str(), 0x16), -DOS_ENOFILE) << name;
}

TEST_F(DosFind, UpperCasedDosPathFindsMixedCaseNamesAndKeepsTheirSpelling) {
    std::filesystem::create_directories(path("Sub/Deeper Dir"));
    write("Sub/Deeper Dir/MixedCase.Txt", "hello");
    // The first path is all upper case with backslashes; the second mixes separators and letter
    // case. Both must report the spelling on disk, not the one asked for.
    for (std::string p :
         {dos_form("Sub/Deeper Dir/MixedCase.Txt"), "C:" + path("SUB\\deeper dir/MIXEDCASE.TXT")}) {
        DosFindRecord dta;
        dos_set_dta(&dta);
        ASSERT_EQ(dos_find_first(p.c_str(), 0), 0) << p;
        EXPECT_STREQ(dta.name, "MixedCase.Txt");
        int h = dos_open(p.c_str(), DOS_OPEN_READ);
        ASSERT_GE(h, 0) << p;
        char buf[16] = {};
        EXPECT_EQ(dos_read(h, buf, sizeof buf), 5);
        EXPECT_STREQ(buf, "hello");
        dos_close(h);
    }
    EXPECT_EQ(find_all(dos_form("SUB/DEEPER DIR/*.TXT")), Names{"MixedCase.Txt"});
    // The exact spelling wins over a case-insensitive one.
    write("Sub/Deeper Dir/MIXEDCASE.TXT", "upper");
    DosFindRecord dta;
    dos_set_dta(&dta);
    // Two names now differ only in case, which a case-sensitive host allows, and each must be
    // found by its own spelling.
    ASSERT_EQ(dos_find_first(path("Sub/Deeper Dir/MixedCase.Txt").c_str(), 0), 0);
    EXPECT_STREQ(dta.name, "MixedCase.Txt");
    ASSERT_EQ(dos_find_first(path("Sub/Deeper Dir/MIXEDCASE.TXT").c_str(), 0), 0);
    EXPECT_STREQ(dta.name, "MIXEDCASE.TXT");
}

TEST_F(DosFind, MissingDirectoryIsPathNotFound) {
    // The path error is about the directory part, and a file used as a directory, as in README/x,
    // counts as missing too. The file error means that the directory was there but nothing in it
    // matched.
    EXPECT_EQ(dos_find_first(path("nowhere/*.*").c_str(), 0), -DOS_ENOPATH);
    EXPECT_EQ(dos_find_first(path("nowhere/x").c_str(), 0), -DOS_ENOPATH);
    EXPECT_EQ(dos_find_first(path("README/x").c_str(), 0), -DOS_ENOPATH);
    EXPECT_EQ(dos_find_first(path("nothing.here").c_str(), 0), -DOS_ENOFILE);
    EXPECT_EQ(dos_find_first(path("*.none").c_str(), 0), -DOS_ENOFILE);
}

TEST_F(DosFind, EachDtaKeepsItsOwnSearch) {
    DosFindRecord a, b;
    Names from_a, from_b;
    dos_set_dta(&a);
    ASSERT_EQ(dos_find_first(path("*.zip").c_str(), 0), 0);
    from_a.emplace_back(a.name);
    // A second search and an existence test in between leave the first one where it was.
    dos_set_dta(&b);
    for (int r = dos_find_first(path("*.txt").c_str(), 0); r == 0; r = dos_find_next()) {
        from_b.emplace_back(b.name);
        EXPECT_EQ(dos_file_exists_exact(path("README").c_str()), 1);
    }
    // Making a current again resumes the *.zip search after its first match; a single shared
    // position would have been used up by the *.txt loop.
    dos_set_dta(&a);
    while (dos_find_next() == 0)
        from_a.emplace_back(a.name);
    // Running out of matches has its own code, distinct from the one a first search gives when it
    // finds nothing.
    EXPECT_EQ(dos_find_next(), -DOS_ENMFILE);
    EXPECT_EQ(from_a, (Names{"FILE1.ZIP", "file2.zip"}));
    EXPECT_EQ(from_b, (Names{"Notes.txt", "link.txt"}));
}

TEST_F(DosFind, ANameFromTheLineIsNeverAPattern) {
    // As a pattern, a*b? takes this name: the star covers xx and the question mark covers 1.
    write("axxb1", "pattern would take this");
    const std::string literal = path("a*b?");
    EXPECT_EQ(dos_file_exists_exact(literal.c_str()), 0);
    EXPECT_EQ(find_all(literal), Names{"axxb1"}); // as a pattern it matches
    int h = dos_create(literal.c_str(), 0);
    ASSERT_GE(h, 0);
    dos_close(h);
    EXPECT_TRUE(std::filesystem::exists(path("a*b?")));
    EXPECT_EQ(dos_file_exists_exact(literal.c_str()), 1);
    EXPECT_EQ(read("axxb1"), "pattern would take this");

    // The existence test and create resolve the same file, whatever the letter case.
    EXPECT_EQ(dos_file_exists_exact(path("readme").c_str()), 1);
    // On a case-sensitive host a plain create would make a second file beside README; here it must
    // empty README itself.
    h = dos_create(path("readme").c_str(), 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_write(h, "new", 3), 3);
    dos_close(h);
    EXPECT_EQ(read("README"), "new");
    EXPECT_FALSE(std::filesystem::exists(path("readme")));
    // Directories and FIFOs do not exist as files.
    EXPECT_EQ(dos_file_exists_exact(path("Sub").c_str()), 0);
    EXPECT_EQ(dos_file_exists_exact(path("pipe.zip").c_str()), 0);
}

TEST_F(DosFind, StampAndSizeOfLargeFiles) {
    int h = dos_create(path("big.bin").c_str(), 0);
    ASSERT_GE(h, 0);
    // The size is chosen to need more than 32 bits: 5 GiB + 1 is 1 * 2^32 + 2^30 + 1, so size_high
    // is 1 and the low half is 2^30 + 1.
    const int64_t five_gib = int64_t(5) << 30;
    ASSERT_EQ(dos_seek(h, five_gib, DOS_SEEK_SET), five_gib);
    // Seeking past the end is allowed, and this one byte then extends the file; a host file system
    // with sparse files stores hardly anything for the gap.
    ASSERT_EQ(dos_write(h, "x", 1), 1);
    EXPECT_EQ(dos_seek(h, 0, DOS_SEEK_END), five_gib + 1);
    // The position was just after the last byte, so one step back lands on the x.
    EXPECT_EQ(dos_seek(h, -1, DOS_SEEK_CUR), five_gib);
    char c = 0;
    EXPECT_EQ(dos_read(h, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    dos_close(h);
    DosFindRecord dta;
    dos_set_dta(&dta);
    ASSERT_EQ(dos_find_first(path("BIG.BIN").c_str(), 0), 0);
    EXPECT_EQ(dta.size_high, 1u);
    EXPECT_EQ(dta.size, uint32_t(1) << 30 | 1u);
}
