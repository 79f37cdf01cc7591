// The replay trace: JSON Lines records of what a PHP worker saw (request starts with their
// server variables, script switches, hooked calls with their parameters), read once into
// memory so that replaying them needs no parsing and little allocation.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace replay {

enum class Kind { request, script, call };

// The most parameters a call record may carry: the library looks at the first ten only, so
// a longer list in a trace is a mistake of whoever wrote it.
constexpr size_t kMaxParams = 10;
// The most group keys a request record may list.
constexpr size_t kMaxKeys = 16;

struct Record {
    Kind kind = Kind::call;
    int file = 0;             // index into Trace::files
    int line = 0;             // 1-based line in that file
    std::string script;       // request, script: the PHP file that runs from now on
    std::vector<std::string> server;  // request: "NAME=value" texts, in the record's order
    int level = -1, key = -1;         // request: -1 takes the driver's default
    std::vector<int> keys;            // request: a list of group keys in place of key, or empty
    int log = -1;                     // request: -1 default, else 0 or 1
    int function = -1;                // call: index into Trace::functions
    std::vector<std::string> params;  // call: parameter texts, at most kMaxParams
};

struct Trace {
    std::vector<std::string> files;
    std::vector<std::string> functions;  // every function name the calls use, once each
    std::vector<Record> records;
    std::unordered_map<std::string, int> function_index;  // name -> index into functions
};

// Reads the records of text (the contents of the file named name) and appends them to
// trace. Returns true when every line was good; otherwise false with the records of the
// lines before the bad one appended and error set to "NAME:LINE: message".
bool parse_trace(const std::string &text, const std::string &name, Trace &trace, std::string &error);

}  // namespace replay
