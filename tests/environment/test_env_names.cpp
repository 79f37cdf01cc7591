// The saved names of the server environment snapshot, the entry-name test and the checksum.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "zarn/environment.h"

namespace {

// Tests the lookup that maps a candidate of given length to a saved name, the entry test that
// first cuts the candidate at its equals sign, and the checksum. The names are written out here on
// purpose, apart from the table under test, so a change to that table must be repeated in this
// list. Candidates are passed as blocks without a terminator, since the length alone bounds the
// read. The checksum is compared with fixed values, and its low byte with a CRC computed here by
// another method.
const std::vector<std::string> kSaved = {
    "HTTP_HOST",          "SERVER_NAME",     "SERVER_PORT",
    "REMOTE_ADDR",        "REQUEST_SCHEME",  "SCRIPT_URI",
    "SCRIPT_NAME",        "PHPE_SCRIPT_URI", "PHPE_DOCUMENT_ROOT",
    "HTTP_REPEATER_HASH", "HTTP_TEST_SUITE", "SCRIPT_FILENAME",
    "DOCUMENT_ROOT",      "REQUEST_URI",     "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_URI",   "PHPE_REQUEST_SCHEME", "REQUEST_METHOD",
    "PHPE_SERVER_NAME",   "QUERY_STRING",    "HTTP_JENKINS_JOB",
};

// A plain comparison against the list above, so that the answer does not depend on the lookup
// being tested.
bool is_saved(const std::string &s)
{
    for (const std::string &n : kSaved)
        if (n == s)
            return true;
    return false;
}

// The candidate in a heap block of exactly its length, so that reading past it is caught
// under the address sanitizer.
const char *check_exact(const std::string &candidate)
{
    std::vector<char> bytes(candidate.begin(), candidate.end());
    // An empty candidate may give a null pointer here, with length 0. The block is gone on return,
    // so callers only compare the result with null.
    const char *found = zarn_env_filter_check(bytes.data(), (unsigned)bytes.size());
    return found;
}

TEST(EnvNames, EverySavedNameIsFoundAsTheTablesOwnText)
{
    // Fails when a name is added or dropped without a matching decision about this count.
    ASSERT_EQ(kSaved.size(), 21u);
    for (const std::string &name : kSaved) {
        std::vector<char> bytes(name.begin(), name.end());
        const char *found = zarn_env_filter_check(bytes.data(), (unsigned)bytes.size());
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(std::string(found), name);
        // The candidate has no terminator and dies with this iteration, so handing it back would
        // leave the caller with a pointer unfit for use as a C string.
        EXPECT_NE(found, bytes.data()) << "the table's copy, not the candidate";
        // The table's text is terminated, so the extension may use it as a C string.
        EXPECT_EQ(strlen(found), name.size());
    }
}

// Saved names have 9 to 19 characters, so candidates of 8, 20 or 21 fail by length alone, while
// "HTTP_POST" has a saved length and must be refused by its text. The two NUL cases need the
// explicit length in the string constructor. A comparison that stops at a NUL would wrongly take
// "HTTP_HOST" plus NUL, 10 bytes, for the saved name.
TEST(EnvNames, NearMissesAreRejected)
{
    struct Case {
        const char *what;
        std::string candidate;
    };
    const std::vector<Case> cases = {
        {"lower case", "http_host"},
        {"one letter lower", "HTTP_HOSt"},
        {"mixed case", "Request_Uri"},
        {"prefix", "HTTP_HOS"},
        {"prefix of a long name", "PHPE_REQUEST_METHO"},
        {"suffix added", "HTTP_HOSTS"},
        {"letter inserted", "HTTPS_HOST"},
        {"prefix added", "XHTTP_HOST"},
        {"trailing '='", "HTTP_HOST="},
        {"trailing space", "QUERY_STRING "},
        {"8 characters", "REQUEST_"},
        {"8 characters, a saved name's start", "SERVER_N"},
        {"21 characters", "PHPE_REQUEST_METHODXY"},
        {"21 characters of one letter", std::string(21, 'A')},
        {"20 characters, not saved", "PHPE_REQUEST_METHODX"},
        {"9 characters, not saved", "HTTP_POST"},
        {"other names", "PATH"},
        {"a header not saved", "HTTP_USER_AGENT"},
        {"empty", ""},
        {"NUL inside", std::string("HTTP_HOST\0", 10)},
        {"NUL in place of a letter", std::string("HTTP_H\0ST", 9)},
        {"high bytes", "HTTP_HOS\xc8"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check_exact(c.candidate), nullptr) << c.what << ": " << c.candidate;
}

TEST(EnvNames, EveryOneByteChangeOfASavedNameIsRejected)
{
    // Covers the bytes the lookup hashes as well as those it only compares.
    const char replacements[] = {'A', 'E', 'S', '_', 'a', 'Z', '0', '=', '\x80'};
    for (const std::string &name : kSaved) {
        for (size_t i = 0; i < name.size(); i++) {
            for (char r : replacements) {
                std::string changed = name;
                changed[i] = r;
                // A replacement can equal the letter already there, and a change could land on
                // another saved name. Both would rightly be found, so they are skipped.
                if (changed == name || is_saved(changed))
                    continue;
                EXPECT_EQ(check_exact(changed), nullptr) << name << " changed at " << i << " to " << r;
            }
        }
    }
}

TEST(EnvNames, LengthDecidesWhatIsCompared)
{
    const char *uri = "REQUEST_URI";
    const char *found = zarn_env_filter_check(uri, 11);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "REQUEST_URI");
    // Seven characters leave "REQUEST", which is not saved, although the text behind the pointer
    // goes on to form a saved name.
    EXPECT_EQ(zarn_env_filter_check(uri, 7), nullptr);
    // A saved name followed by more text counts only with the name's own length.
    EXPECT_STREQ(zarn_env_filter_check("SCRIPT_NAME=/x", 11), "SCRIPT_NAME");
    EXPECT_EQ(zarn_env_filter_check("SCRIPT_NAME=/x", 14), nullptr);
    EXPECT_EQ(zarn_env_filter_check("SCRIPT_NAME", 0), nullptr);
    EXPECT_EQ(zarn_env_filter_check(nullptr, 11), nullptr);
}

// The name ends at the first equals sign or at the given length, whichever comes first. For
// "SCRIPT_NAME=/x", length 6 leaves "SCRIPT" and gives 0, while 12 takes in the equals sign at
// offset 11 and still leaves "SCRIPT_NAME", giving 1. A NUL does not end the name: it stays part
// of it and makes it differ.
TEST(EnvNames, NeedSaveTakesTheNameBeforeTheFirstEqualsSign)
{
    struct Case {
        const char *what;
        std::string entry;
        int length;
        int want;
    };
    const std::vector<Case> cases = {
        {"whole entry", "SCRIPT_NAME=/x", 14, 1},
        {"length inside the name", "SCRIPT_NAME=/x", 6, 0},
        {"length ends at the name", "SCRIPT_NAME=/x", 11, 1},
        {"length ends at the '='", "SCRIPT_NAME=/x", 12, 1},
        {"length one short of the name", "SCRIPT_NAME=/x", 10, 0},
        {"no '=', whole text a name", "QUERY_STRING", 12, 1},
        {"no '=', length cuts a longer text", "SCRIPT_NAMES", 11, 1},
        {"no '=', length cuts a saved name", "SCRIPT_FILENAME", 11, 0},
        {"no '=', not a name", "PATH", 4, 0},
        {"empty value", "HTTP_HOST=", 10, 1},
        {"second '=' in the value", "HTTP_HOST=a=b", 13, 1},
        {"'=' first", "=HTTP_HOST", 10, 0},
        {"name differs in case", "http_host=h", 11, 0},
        {"name with a suffix", "HTTP_HOSTS=x", 12, 0},
        {"name with a letter inserted", "HTTPS_HOST=x", 12, 0},
        {"other variable", "PATH=/bin", 9, 0},
        {"zero length", "HTTP_HOST=h", 0, 0},
        {"negative length", "HTTP_HOST=h", -1, 0},
        {"NUL before the '='", std::string("HTTP_HOST\0=h", 12), 12, 0},
    };
    for (const Case &c : cases) {
        std::vector<char> bytes(c.entry.begin(), c.entry.end());
        // The terminator lies beyond the length passed, as in a real environment string.
        bytes.push_back('\0');
        EXPECT_EQ(zarn_need_save_env_variable(bytes.data(), c.length), c.want) << c.what;
    }
    EXPECT_EQ(zarn_need_save_env_variable(nullptr, 11), 0);
}

// The low byte of the checksum by a table-driven CRC-8 (polynomial 0x31, initial 0xFF, no
// reflection, no final XOR): a second way to the same value.
uint8_t crc8_by_table(const std::string &s)
{
    static uint8_t table[256];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < 256; i++) {
            uint8_t c = (uint8_t)i;
            for (int k = 0; k < 8; k++)
                c = (uint8_t)((c & 0x80) ? (c << 1) ^ 0x31 : c << 1);
            // Holds the effect of byte i on a zero register. For i = 1, seven shifts give 0x80 and
            // the eighth drops that bit and applies the polynomial, so table[1] is 0x31.
            table[i] = c;
        }
        made = true;
    }
    uint8_t crc = 0xFF;
    // The bytes must be unsigned: with a signed char, 0x80 and above would give a negative index.
    for (unsigned char b : s)
        crc = table[crc ^ b];
    return crc;
}

// Fixes the whole 32-bit result. Empty text returns the starting value unchanged, and its low byte
// 0xFF is also where crc8_by_table starts.
TEST(EnvChecksum, KnownValues)
{
    struct Case {
        const char *text;
        uint32_t want;
    };
    const Case cases[] = {
        {"", 0xFFFFFFFFu},
        {"abc", 0x864982E2u},
        {"123456789", 0x279467F7u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zarn_env_gencrc(c.text), c.want) << '"' << c.text << '"';
}

// Compares the low 8 bits only; the upper 24 are held by the known values above. The added texts
// bring in bytes above 0x7F and a long run. None may contain a NUL, because the checksum stops
// there while crc8_by_table runs over the full size.
TEST(EnvChecksum, LowByteIsTheCrc8)
{
    std::vector<std::string> texts = kSaved;
    texts.push_back("a");
    texts.push_back("\x01\xff\x80");
    texts.push_back(std::string(300, 'z'));
    for (const std::string &t : texts)
        EXPECT_EQ(zarn_env_gencrc(t.c_str()) & 0xFFu, crc8_by_table(t)) << t;
}

TEST(EnvChecksum, StopsAtTheNul)
{
    // The expected value is the one for "abc" above, so the bytes after the NUL had no effect.
    EXPECT_EQ(zarn_env_gencrc(std::string("abc\0def", 7).c_str()), 0x864982E2u);
}

}  // namespace
