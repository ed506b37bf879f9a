// The eleven-character form of the name exchange, both ways.
#include <gtest/gtest.h>

#include <string>

#include "ymodem/ym_names.h"

namespace {

struct NameCase {
    const char* name;
    const char* spelled;
    const char* back; // what a receiver makes of the spelled form
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class NameForm : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameForm, SpellsAndReadsBack) {
    const NameCase& c = GetParam();
    char out[YM_SPELL_LENGTH];
    ym_name_spell(c.name, out);
    EXPECT_EQ(std::string(out, YM_SPELL_LENGTH), c.spelled);
    char back[YM_SPELL_STORE + 2];
    ym_name_unspell(c.spelled, back);
    EXPECT_STREQ(back, c.back);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameForm,
    ::testing::Values(NameCase{"FOO.TXT", "FOO     TXT", "FOO.TXT"},
                      NameCase{"ABCDEFGH.TXT", "ABCDEFGHTXT", "ABCDEFGH.TXT"},
                      NameCase{"A.B", "A       B  ", "A.B"},
                      // No extension: the dot a receiver would put in is not kept.
                      NameCase{"README", "README     ", "README"},
                      NameCase{"ABCDEFGH", "ABCDEFGH   ", "ABCDEFGH"},
                      // Longer than 8.3: the form holds eleven characters of it.
                      NameCase{"LONGFILENAME.TXT", "LONGFILENAM", "LONGFILE.NAM"}));

TEST(NameForm, ReadsThirteenStoredCharacters) {
    char back[YM_SPELL_STORE + 2];
    ym_name_unspell("ABCDEFGHIJKLM", back);
    EXPECT_STREQ(back, "ABCDEFGH.IJKLM");
}

} // namespace
