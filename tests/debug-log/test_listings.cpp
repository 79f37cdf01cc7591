// The dictionary listings on standard output, on rule sets built by the packer and loaded
// from a temporary root.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "loading_fixture.h"
#include "rules/rules_file.h"
#include "zarn/debug_log.h"

namespace {

// What fn prints on standard output (descriptor 1 goes to a file around the call).
std::string printed(void (*fn)())
{
    zt::TempDir tmp;
    std::string out = tmp / "out";
    fflush(stdout);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = dup(1);
    if (fd < 0 || saved < 0)
        return "<cannot redirect>";
    dup2(fd, 1);
    close(fd);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return zt::read_file(out);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    EXPECT_EQ(at, text.size()) << "the last line has no newline";
    return lines;
}

std::multiset<std::string> as_set(const std::vector<std::string> &v)
{
    return std::multiset<std::string>(v.begin(), v.end());
}

// The loaded function dictionary's keys in its iteration order.
std::vector<std::string> function_order()
{
    std::vector<std::string> names;
    map_iter it = map_iter_();
    for (const char *k = map_next_(global_func_dict, &it); k; k = map_next_(global_func_dict, &it))
        names.push_back(k);
    return names;
}

// Functions sharing letters, letters that name another function of the same letter, a
// function of another letter, or no function at all; groups taken always or on request.
const char kSource[] = R"(
signature: 7
functions:
  - {name: fopen, letter: f}
  - {name: fsockopen, letter: s}
  - {name: pfsockopen, letter: s}
  - {name: system, letter: x}
  - {name: exec, letter: x}
  - {name: include, letter: i}
  - {name: require, letter: i}
letters:
  x: exec
  q: popen
  r: require
rules:
  - {id: 10001, message: open, subject: {prefix: "f|"}}
  - {id: 10002, message: run, subject: {prefix: "x|"}}
groups:
  - {id: 1, name: uploads, rules: [10001]}
  - {id: 100, name: common, always: true, rules: [10001, 10002]}
  - {id: 7, name: also, always: true, rules: [10002]}
  - {id: 8, name: never, always: false, rules: [10002]}
)";

const std::multiset<std::string> kFunctionLines = {"f\tfopen",  "s\tfsockopen", "s\tpfsockopen", "x\tsystem",
                                                   "x\texec",   "i\tinclude",   "i\trequire"};

class Listings : public rlt::LoadingTest {
protected:
    void load(const std::string &source, bool mmap)
    {
        pack(source, options(false, true, mmap));
        if (!mmap) {
            ASSERT_FALSE(zt::file_exists(path(ZARN_PATH_RULESDUMP_DEFAULT)));
        }
        make_lock_file();
        ASSERT_EQ(make(nullptr), 0);
        ASSERT_EQ(database_version, 0);
        ASSERT_NE(global_func_dict, nullptr);
    }
    static void expect_nothing_printed(const char *when)
    {
        SCOPED_TRACE(when);
        EXPECT_EQ(printed(zarn_print_func_dict_letter), "");
        EXPECT_EQ(printed(zarn_print_func_dict), "");
        EXPECT_EQ(printed(zarn_print_groups_dict), "");
    }
};

TEST_F(Listings, FunctionsWithTheirLettersThenLettersOfNoFunction)
{
    for (bool mmap : {true, false}) {
        SCOPED_TRACE(mmap ? "mapped" : "read");
        load(kSource, mmap);
        std::vector<std::string> lines = lines_of(printed(zarn_print_func_dict_letter));
        ASSERT_EQ(lines.size(), kFunctionLines.size() + 1);
        std::vector<std::string> functions(lines.begin(), lines.end() - 1);
        EXPECT_EQ(as_set(functions), kFunctionLines);
        // The functions come in the dictionary's own order.
        std::vector<std::string> order = function_order();
        for (size_t i = 0; i < functions.size(); i++)
            EXPECT_EQ(functions[i].substr(2), order[i]);
        // Of the letter entries only q names no function (r names require, x exec).
        EXPECT_EQ(lines.back(), "q\tpopen");
        zarn_free_global_copy();
    }
}

TEST_F(Listings, EachLetterOnceWithTheNameItIsListedUnder)
{
    load(kSource, true);
    std::vector<std::string> lines = lines_of(printed(zarn_print_func_dict));
    EXPECT_EQ(as_set(lines), (std::multiset<std::string>{"f\tfopen", "s\tfsockopen", "x\texec", "i\tinclude"}));
    // One line per letter, in the order the dictionary first shows each letter.
    std::string letters;
    for (const std::string &f : function_order()) {
        char l = *(const char *)map_get_(global_func_dict, f.c_str());
        if (letters.find(l) == std::string::npos)
            letters += l;
    }
    ASSERT_EQ(lines.size(), letters.size());
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i][0], letters[i]) << lines[i];
}

// A letter the letter dictionary lacks is listed under the first function found with it.
// The packer always adds every function's letter, so this rules file is laid out by hand
// from the parsed source.
TEST_F(Listings, LetterMissingFromTheLetterDictionary)
{
    YAML::Node source = YAML::Load(kSource);
    packer::RuleSetDef def = packer::parse_rule_set(source, packer::parse_functions(source));
    auto s_entry = std::find_if(def.letters.begin(), def.letters.end(), [](const auto &l) { return l.first == "s"; });
    ASSERT_NE(s_entry, def.letters.end());
    def.letters.erase(s_entry);
    zt::make_dirs(path(ZARN_DIR_OPTS));
    packer::write_rules_file(def, path(ZARN_PATH_RULES_DEFAULT), "");
    make_lock_file();
    ASSERT_EQ(make(nullptr), 0);
    ASSERT_NE(global_func_dict, nullptr);

    std::string first_s;
    for (const std::string &f : function_order())
        if (first_s.empty() && *(const char *)map_get_(global_func_dict, f.c_str()) == 's')
            first_s = f;
    std::vector<std::string> lines = lines_of(printed(zarn_print_func_dict));
    EXPECT_EQ(as_set(lines), (std::multiset<std::string>{"f\tfopen", "s\t" + first_s, "x\texec", "i\tinclude"}));
    // The function listing is unchanged but for the letter entries it walks.
    lines = lines_of(printed(zarn_print_func_dict_letter));
    ASSERT_EQ(lines.size(), kFunctionLines.size() + 1);
    EXPECT_EQ(as_set(std::vector<std::string>(lines.begin(), lines.end() - 1)), kFunctionLines);
    EXPECT_EQ(lines.back(), "q\tpopen");
}

TEST_F(Listings, GroupsTakenAlwaysInListOrder)
{
    load(kSource, true);
    EXPECT_EQ(printed(zarn_print_groups_dict), "100\tcommon\n7\talso\n");
}

TEST_F(Listings, ExamplePack)
{
    YAML::Node source = YAML::LoadFile(ZARN_SOURCE_DIR "/examples/pack.yaml");
    packer::PackOptions o = options();
    o.only = {"rules"};
    keep_places();
    packer::write_pack(source, o);
    make_lock_file();
    ASSERT_EQ(make(nullptr), 0);

    std::multiset<std::string> expected;
    std::set<char> letters;
    for (const YAML::Node &f : source["functions"]) {
        std::string letter = f["letter"].as<std::string>();
        expected.insert(letter + "\t" + f["name"].as<std::string>());
        letters.insert(letter[0]);
    }
    std::vector<std::string> lines = lines_of(printed(zarn_print_func_dict_letter));
    EXPECT_EQ(as_set(lines), expected) << "every letter entry names a function";

    lines = lines_of(printed(zarn_print_func_dict));
    EXPECT_EQ(lines.size(), letters.size());
    std::set<char> seen;
    for (const std::string &l : lines)
        EXPECT_TRUE(seen.insert(l[0]).second) << "letter listed twice: " << l;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "x\tsystem"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "i\tinclude"), 1) << "the first function listed with i";

    EXPECT_EQ(printed(zarn_print_groups_dict), "100\tcommon\n");
}

const char kPdSource[] = R"(
functions:
  - {name: eval, letter: e, flags: 0x24}
pd_database:
  signature: 5
  groups: {g: {id: 3}}
  initial_bits: [active]
  records:
    eval:
      candidates: [{id: 9, group: g, when: [active]}]
)";

TEST_F(Listings, NothingWithoutARulesFile)
{
    expect_nothing_printed("nothing loaded");
    load(kSource, true);
    zarn_free_global_copy();
    expect_nothing_printed("released");

    // The pd database takes over from the rules file: its root has no dictionaries.
    packer::PackOptions o = options();
    o.only = {"pd"};
    pack(kPdSource, o);
    ASSERT_EQ(make(nullptr), 0);
    ASSERT_EQ(database_version, 1);
    ASSERT_EQ(global_copy, (uint8_t *)&empty_root);
    expect_nothing_printed("pd database in use");
}

}  // namespace
