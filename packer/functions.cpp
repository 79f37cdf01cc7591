// The hooked functions of a pack: the `functions:` list and the three info bytes.
#include <cctype>
#include <set>

#include "pack_source.h"
#include "source_util.h"

namespace packer {

// Reads the `functions:` list of a pack source into Function records and packs a record into its
// three info bytes. parse_functions walks the list in source order and puts each name through
// function_key before testing for duplicates, so "A::B" and "\a::b" count as the same method. The
// code after each fail_at relies on that call not returning.
std::string Function::info() const
{
    // Byte 2 counts two properties of the flags: any of the bits 0x7de8, and bit 0.
    int n = ((flags & 0x7de8u) != 0) + ((flags & 1u) != 0);
    std::string out;
    out += letter;
    out += flags != 0 ? 'd' : '0';
    // n is 0, 1 or 2, so the byte is 0x30, 0x40 or 0x50: flags 0x9 has bit 0 and, through 0x8, a
    // bit of the mask, which gives 0x30 + 32.
    out += (char)(0x30 + 16 * n);
    return out;
}

// A name without "::" comes back as written, neither checked nor lowercased. A method loses one
// leading backslash and is lowercased: "\App\Db::Query" becomes "app\db::query". node only gives
// errors their place.
std::string function_key(const YAML::Node &node, const std::string &name)
{
    size_t sep = name.find("::");
    if (sep == std::string::npos)
        return name;
    // The split is at the first "::", so a second one stays in the method part, where is_name
    // refuses the colon.
    std::string cls = name.substr(0, sep), method = name.substr(sep + 2);
    if (!cls.empty() && cls[0] == '\\')
        cls.erase(0, 1);
    // PHP's names: letters, digits, "_" and bytes from 0x80, not starting with a digit; a class
    // name may hold namespace separators between such parts.
    auto is_name = [](const std::string &s, bool with_namespace) {
        bool part_start = true;
        for (unsigned char c : s) {
            if (with_namespace && c == '\\') {
                if (part_start)
                    return false;
                part_start = true;
                continue;
            }
            if (!(isalnum(c) || c == '_' || c >= 0x80) || (part_start && isdigit(c)))
                return false;
            part_start = false;
        }
        // Still being at a part start means the name was empty or ended in a backslash.
        return !part_start;
    };
    if (!is_name(cls, true) || !is_name(method, false))
        fail_at(node, "\"" + name + "\" is not a method name: Class::method, a class name and a method name");
    std::string key = cls + "::" + method;
    for (char &c : key)
        c = (char)tolower((unsigned char)c);
    return key;
}

std::vector<Function> parse_functions(const YAML::Node &root)
{
    std::vector<Function> out;
    YAML::Node list = root["functions"];
    if (!list)
        return out;
    expect_seq(list, "functions");
    std::set<std::string> seen;
    for (const YAML::Node &item : list) {
        expect_map(item, "a function");
        check_keys(item, "function", {"name", "letter", "flags", "param_flags", "marked"});
        Function f;
        if (!item["name"])
            fail_at(item, "function: \"name\" is missing");
        f.name = get_text(item["name"], "function name");
        if (f.name.empty())
            fail_at(item["name"], "function name must not be empty");
        f.name = function_key(item["name"], f.name);
        if (!seen.insert(f.name).second)
            fail_at(item["name"], "function \"" + f.name + "\" is listed twice");
        if (!item["letter"])
            fail_at(item, "function " + f.name + ": \"letter\" is missing");
        std::string letter = get_text(item["letter"], "function letter");
        // size() counts bytes, so a letter that takes several bytes in UTF-8 is refused too.
        if (letter.size() != 1 || letter[0] == '|')
            fail_at(item["letter"], "function " + f.name + ": the letter must be one character other than \"|\"");
        f.letter = letter[0];
        if (item["flags"])
            f.flags = (unsigned)get_int(item["flags"], "function flags", 0, UINT32_MAX);
        if (item["param_flags"])
            f.param_flags = (int)get_int(item["param_flags"], "function param_flags", 0, 0x4f);
        if (item["marked"])
            f.marked = get_bool(item["marked"], "function marked");
        out.push_back(f);
    }
    return out;
}

}  // namespace packer
