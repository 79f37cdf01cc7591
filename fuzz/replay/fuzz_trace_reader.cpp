// The replay trace reader over arbitrary bytes: it either accepts the text or names a line
// of it, and every record it keeps is one it checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "replay/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    replay::Trace trace;
    std::string error;
    bool ok = replay::parse_trace(text, "f", trace, error);
    if (!ok && error.rfind("f:", 0) != 0)
        abort();
    for (const replay::Record &r : trace.records) {
        if (r.params.size() > replay::kMaxParams || r.line < 1)
            abort();
        if (r.kind == replay::Kind::call &&
            (r.function < 0 || static_cast<size_t>(r.function) >= trace.functions.size()))
            abort();
        if (r.kind != replay::Kind::call && r.script.empty())
            abort();
    }
    return 0;
}
