// The trace reader. Every check that a record is well-formed happens here, so that the
// replay loop can trust what it gets.
#include "replay/trace.h"

#include <nlohmann/json.hpp>

namespace replay {

namespace {

using nlohmann::json;

// The fields each kind may carry ("kind" and "note" are allowed everywhere).
bool known_field(Kind kind, const std::string &name)
{
    if (name == "kind" || name == "note")
        return true;
    switch (kind) {
    case Kind::request:
        return name == "script" || name == "server" || name == "level" || name == "key" || name == "log";
    case Kind::script:
        return name == "script";
    case Kind::call:
        return name == "function" || name == "params";
    }
    return false;
}

// Gives -1 for '=' as well, which is how base64_decode refuses padding in a place where it has not
// counted it.
int base64_digit(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes padded standard base64; false for anything else (a wrong length, a stray
// character, padding inside, bits left over in the last digit).
bool base64_decode(const std::string &in, std::string *out)
{
    // Empty input yields an empty output and true. On failure out may hold the groups decoded so
    // far, so use it only after true.
    out->clear();
    if (in.size() % 4)
        return false;
    for (size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        // Padding counts in the last group alone: "QUI=" gives 1, "QQ==" gives 2. "QQ=A" gives 0,
        // and its '=' then fails as a digit.
        int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
        int d[4];
        for (int k = 0; k < 4 - pad; ++k)
            if ((d[k] = base64_digit((unsigned char)in[i + k])) < 0)
                return false;
        // Four six-bit digits fill the low 24 bits of v, the first on top. In "QQ==" both digits
        // are 16, so v is 0x410000 and the byte is 0x41.
        uint32_t v = (uint32_t)d[0] << 18 | (uint32_t)d[1] << 12;
        if (pad < 2)
            v |= (uint32_t)d[2] << 6;
        if (pad < 1)
            v |= (uint32_t)d[3];
        // Bits below the last whole byte must be zero, so that bytes have one accepted spelling:
        // "QR==" gives v = 0x411000, whose low 16 bits are 0x1000, and is refused.
        if ((pad == 2 && (v & 0xFFFF)) || (pad == 1 && (v & 0xFF)))
            return false;
        out->push_back((char)(v >> 16));
        if (pad < 2)
            out->push_back((char)(v >> 8));
        if (pad < 1)
            out->push_back((char)v);
    }
    return true;
}

// A text: a JSON string, or {"base64": "..."} for bytes that are not UTF-8 (JSON strings
// can only hold UTF-8, and PHP values and server variables can hold any bytes).
bool text_of(const json &v, std::string *out)
{
    if (v.is_string()) {
        *out = v.get<std::string>();
        return true;
    }
    if (!v.is_object() || v.size() != 1)
        return false;
    auto b = v.find("base64");
    return b != v.end() && b->is_string() && base64_decode(b->get_ref<const std::string &>(), out);
}

const char kTextForms[] = "a string or {\"base64\": ...}";

bool small_int(const json &v, int *out)
{
    // Texts, booleans and numbers such as 3.0 are refused. out is written on success alone, so the
    // caller's default survives a refusal.
    if (!v.is_number_integer())
        return false;
    long long n = v.get<long long>();
    // The range is tested on the 64-bit value, before the cast: 2147483647 passes, while
    // 2147483648 is refused instead of wrapping to a negative int.
    if (n < -2147483648LL || n > 2147483647LL)
        return false;
    *out = static_cast<int>(n);
    return true;
}

// Fills rec from the object o; returns "" or the reason the record is bad.
std::string read_record(const json &o, Trace &trace, Record &rec)
{
    if (!o.is_object())
        return "a record must be a JSON object";
    // The kind comes first because the set of allowed fields depends on it.
    auto kind = o.find("kind");
    if (kind == o.end() || !kind->is_string())
        return "\"kind\" must be a string";
    const std::string &k = kind->get_ref<const std::string &>();
    if (k == "request")
        rec.kind = Kind::request;
    else if (k == "script")
        rec.kind = Kind::script;
    else if (k == "call")
        rec.kind = Kind::call;
    else
        return "unknown kind \"" + k + "\"";
    // An unknown name is an error, so a misspelt optional field cannot quietly fall back to its
    // default.
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!known_field(rec.kind, it.key()))
            return "unknown field \"" + it.key() + "\" in a " + k + " record";

    if (rec.kind == Kind::request || rec.kind == Kind::script) {
        auto s = o.find("script");
        if (s == o.end() || !text_of(*s, &rec.script) || rec.script.empty())
            return std::string("\"script\" must be a non-empty string or {\"base64\": ...}");
    }
    if (rec.kind == Kind::request) {
        auto sv = o.find("server");
        if (sv != o.end()) {
            if (!sv->is_object())
                return "\"server\" must be an object of strings";
            // json objects iterate in sorted key order, so rec.server is ordered by name, whatever
            // the order in the text.
            for (auto it = sv->begin(); it != sv->end(); ++it) {
                std::string value;
                if (!text_of(*it, &value))
                    return "server variable \"" + it.key() + "\" must be " + kTextForms;
                // Name and value are stored as one text, so a '=' in the name would move the point
                // where they split. A value may contain one.
                if (it.key().empty() || it.key().find('=') != std::string::npos)
                    return "bad server variable name \"" + it.key() + "\"";
                rec.server.push_back(it.key() + "=" + value);
            }
        }
        auto lv = o.find("level");
        if (lv != o.end() && !small_int(*lv, &rec.level))
            return "\"level\" must be an integer";
        // A list goes to rec.keys and leaves rec.key at -1; a single integer goes to rec.key and
        // leaves rec.keys empty.
        auto ky = o.find("key");
        if (ky != o.end() && ky->is_array()) {
            // A list of group keys, tried in order, as the extension's zarn.groups gives them.
            if (ky->empty() || ky->size() > kMaxKeys)
                return "\"key\" must be an integer or a list of 1 to " + std::to_string(kMaxKeys) + " integers";
            for (const json &item : *ky) {
                int n;
                if (!small_int(item, &n))
                    return "\"key\" must be an integer or a list of 1 to " + std::to_string(kMaxKeys) +
                           " integers";
                rec.keys.push_back(n);
            }
        } else if (ky != o.end() && !small_int(*ky, &rec.key)) {
            return "\"key\" must be an integer or a list of integers";
        }
        auto lg = o.find("log");
        if (lg != o.end()) {
            if (!lg->is_boolean())
                return "\"log\" must be true or false";
            rec.log = lg->get<bool>() ? 1 : 0;
        }
    }
    if (rec.kind == Kind::call) {
        auto fn = o.find("function");
        if (fn == o.end() || !fn->is_string() || fn->get_ref<const std::string &>().empty())
            return "\"function\" must be a non-empty string";
        const std::string &name = fn->get_ref<const std::string &>();
        auto p = o.find("params");
        if (p != o.end()) {
            if (!p->is_array())
                return "\"params\" must be an array of strings";
            if (p->size() > kMaxParams)
                return "too many parameters (" + std::to_string(p->size()) + ", at most " +
                       std::to_string(kMaxParams) + ")";
            for (size_t i = 0; i < p->size(); ++i) {
                std::string value;
                if (!text_of((*p)[i], &value))
                    return "parameter " + std::to_string(i + 1) + " must be " + kTextForms;
                rec.params.push_back(std::move(value));
            }
        }
        // Calls hold an index instead of the name. It is the size of functions before the push:
        // the first new name gets 0, the next 1, and a repeat its earlier number. functions and
        // function_index must grow together.
        auto found = trace.function_index.find(name);
        if (found == trace.function_index.end()) {
            rec.function = static_cast<int>(trace.functions.size());
            trace.functions.push_back(name);
            trace.function_index.emplace(name, rec.function);
        } else {
            rec.function = found->second;
        }
    }
    return "";
}

}  // namespace

// Several files can be read into one trace: files, functions and records keep growing, but
// seen_request is local, so each file must start with its own request record.
bool parse_trace(const std::string &text, const std::string &name, Trace &trace, std::string &error)
{
    const int file = static_cast<int>(trace.files.size());
    trace.files.push_back(name);
    bool seen_request = false;
    size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view raw(text.data() + pos, end - pos);
        // With a trailing newline pos becomes text.size(), without one text.size() + 1; both end
        // the loop, so no extra empty line is counted.
        pos = end + 1;
        ++line;
        // Carriage returns count as blanks, so empty lines ending in CR LF are skipped too.
        // Skipped lines still raise line, which keeps error positions right.
        size_t first = raw.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || raw[first] == '#')
            continue;  // blank lines and comments
        // The false argument turns exceptions off: malformed text comes back as a discarded value,
        // tested below.
        json o = json::parse(raw.begin(), raw.end(), nullptr, false);
        std::string why;
        Record rec;
        rec.file = file;
        rec.line = line;
        if (o.is_discarded())
            why = "not a JSON value";
        else
            why = read_record(o, trace, rec);
        // Tested after read_record, which sets rec.kind; a reason already found there takes
        // precedence.
        if (why.empty() && rec.kind != Kind::request && !seen_request)
            why = "a " + std::string(rec.kind == Kind::call ? "call" : "script") +
                  " record before the first request record";
        if (!why.empty()) {
            error = name + ":" + std::to_string(line) + ": " + why;
            return false;
        }
        seen_request = seen_request || rec.kind == Kind::request;
        trace.records.push_back(std::move(rec));
    }
    return true;
}

}  // namespace replay
