/*
 * Appends JSON text to a string the caller owns, so that a whole result line can be built up in
 * one buffer.
 */
#include "replay/json_out.h"

#include <cstdio>

namespace replay {

void json_string(std::string &out, const char *s)
{
    if (!s) {
        out += "null";
        return;
    }
    out += '"';
    // Bytes are read as unsigned char; as negative chars, those from 0x80 up would pass the test
    // for control characters.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Pass well-formed UTF-8 through; any other byte becomes U+FFFD, so that every
            // line stays valid JSON whatever the rule texts hold.
            int n = c >= 0xf0 && c <= 0xf4 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 && c < 0xe0 ? 1 : -1;
            bool ok = n > 0;
            // The terminating zero is no continuation byte, so a sequence cut off by the end of
            // the string stops the loop there.
            for (int k = 1; ok && k <= n; ++k)
                ok = (p[k] & 0xc0) == 0x80;
            if (ok) {
                out.append(reinterpret_cast<const char *>(p), n + 1);
                p += n;
            } else {
                out += "\\ufffd";
            }
        }
    }
    out += '"';
}

// The comma comes first, so the object must already hold a member; key is copied unescaped and
// must need no escaping.
void json_key(std::string &out, const char *key)
{
    out += ",\"";
    out += key;
    out += "\":";
}

void json_int(std::string &out, const char *key, long long v)
{
    json_key(out, key);
    out += std::to_string(v);
}

}  // namespace replay
