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

bool small_int(const json &v, int *out)
{
    if (!v.is_number_integer())
        return false;
    long long n = v.get<long long>();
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
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!known_field(rec.kind, it.key()))
            return "unknown field \"" + it.key() + "\" in a " + k + " record";

    if (rec.kind == Kind::request || rec.kind == Kind::script) {
        auto s = o.find("script");
        if (s == o.end() || !s->is_string() || s->get_ref<const std::string &>().empty())
            return "\"script\" must be a non-empty string";
        rec.script = s->get<std::string>();
    }
    if (rec.kind == Kind::request) {
        auto sv = o.find("server");
        if (sv != o.end()) {
            if (!sv->is_object())
                return "\"server\" must be an object of strings";
            for (auto it = sv->begin(); it != sv->end(); ++it) {
                if (!it->is_string())
                    return "server variable \"" + it.key() + "\" must be a string";
                if (it.key().empty() || it.key().find('=') != std::string::npos)
                    return "bad server variable name \"" + it.key() + "\"";
                rec.server.push_back(it.key() + "=" + it->get<std::string>());
            }
        }
        auto lv = o.find("level");
        if (lv != o.end() && !small_int(*lv, &rec.level))
            return "\"level\" must be an integer";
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
                if (!(*p)[i].is_string())
                    return "parameter " + std::to_string(i + 1) + " must be a string";
                rec.params.push_back((*p)[i].get<std::string>());
            }
        }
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
        pos = end + 1;
        ++line;
        size_t first = raw.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || raw[first] == '#')
            continue;  // blank lines and comments
        json o = json::parse(raw.begin(), raw.end(), nullptr, false);
        std::string why;
        Record rec;
        rec.file = file;
        rec.line = line;
        if (o.is_discarded())
            why = "not a JSON value";
        else
            why = read_record(o, trace, rec);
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
