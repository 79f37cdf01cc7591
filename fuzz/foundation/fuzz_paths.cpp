// The text functions that take parameters of hooked calls: path normalisation and joining,
// domain extraction, case-folded search, trimming and the reverse-ordered set lookups.
// Input: a path, a newline, a base directory (or fragment), a newline, the rest.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "core/foundation/paths.h"
#include "core/foundation/rev_ordered_set.h"

// Unlike assert, this still stops the run when NDEBUG is defined.
static void check(bool ok)
{
    if (!ok)
        abort();
}

// Folds ASCII letters only and ignores the locale; bytes from 0x80 up stay as they are.
static std::string fold(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    // The calls below take C strings, so an inner NUL would end them early while
    // std::string::size() still counted the rest, and the comparisons would disagree.
    in.erase(std::remove(in.begin(), in.end(), '\0'), in.end());
    size_t nl = in.find('\n');
    std::string path = in.substr(0, nl);
    std::string rest = nl == std::string::npos ? "" : in.substr(nl + 1);
    size_t nl2 = rest.find('\n');
    std::string base = rest.substr(0, nl2);
    std::string tail = nl2 == std::string::npos ? "" : rest.substr(nl2 + 1);

    char out[4096];
    if (zarn_resolve_path(path.c_str(), out)) {
        std::string r = out;
        check(r.size() <= 4095);
        check(r.find("//") == std::string::npos);
        check(r.find("/./") == std::string::npos);
        check(r.find("/../") == std::string::npos);
        // The empty test comes before back(), which is undefined on an empty string.
        check(r == "/" || r.empty() || r.back() != '/');
        char again[4096];
        // Normalising must be idempotent: a resolved path is accepted again and comes back
        // unchanged.
        check(zarn_resolve_path(r.c_str(), again) && r == again);
    }

    char joined[4096];
    if (zarn_realpath_local(path.c_str(), base.c_str(), joined, sizeof joined))
        check(strlen(joined) <= 4095);
    // Room for six characters and the terminator, so that longer joins meet the size limit.
    char small[7];
    if (zarn_realpath_local(path.c_str(), base.c_str(), small, sizeof small))
        check(strlen(small) <= 6);

    char domain[256] = {0};
    zarn_extract_domain_name(path.c_str(), domain);
    check(strlen(domain) <= 255);

    // An empty path or base counts as no match here, although find() would report an empty base at
    // 0. The prefix check below differs: an empty base is a prefix of every path.
    bool want = !path.empty() && !base.empty() && fold(path).find(fold(base)) != std::string::npos;
    check(zarn_name_has_ci(path.c_str(), base.c_str()) == (want ? 1 : 0));
    check(zarn_has_prefix(path.c_str(), base.c_str()) == (path.compare(0, base.size(), base) == 0 ? 1 : 0));

    char *trimmed = zarn_my_strtrim(path.c_str());
    check(trimmed != nullptr);
    free(trimmed);

    // A set of the tail's lines, asked about the path.
    rev_ordered_set set{};
    zarn_initialize_rev_ordered_set(&set, 16, nullptr);
    size_t at = 0;
    // With <=, the empty piece after a final newline is inserted too: "a\n" gives "a" and then "",
    // and an empty tail gives one empty entry.
    while (at <= tail.size()) {
        size_t end = tail.find('\n', at);
        if (end == std::string::npos)
            end = tail.size();
        zarn_rev_ordered_set_insert(&set, tail.data() + at, static_cast<uint32_t>(end - at));
        at = end + 1;
    }
    uint32_t len = static_cast<uint32_t>(path.size());
    uint32_t exact = zarn_rev_ordered_find(&set, path.data(), len);
    if (exact != 0xFFFFFFFFu) {
        std::string e = ros_entry(&set, exact);
        // Entries are stored reversed, so reading one backwards must give the path.
        check(std::string(e.rbegin(), e.rend()) == path);
        check(zarn_rev_ordered_find_partial(&set, path.data(), len) != 0xFFFFFFFFu);
    }
    uint32_t partial = zarn_rev_ordered_find_partial(&set, path.data(), len);
    if (partial != 0xFFFFFFFFu) {
        std::string e = ros_entry(&set, partial);
        std::string s(e.rbegin(), e.rend());
        // A partial hit must be a suffix of the path. The size test goes first, since the
        // subtraction would wrap for a longer entry.
        check(s.size() <= path.size() && path.compare(path.size() - s.size(), s.size(), s) == 0);
    }
    zarn_deallocated_rev_ordered_set(&set);
    return 0;
}
