// Chains through a transformation plan against the same chains run step by step, over one
// text: the plan skips steps and reuses texts, so every answer (text, length, refusal) must
// be the step-by-step one, and two answers with the same key must be the same text.
//
// Input: byte 0 is the arena size in 64-byte units (0: no arena), byte 1 the number of
// chains (at most 16); then each chain as a length byte (at most 10, so overlong chains are
// tried) and that many transformation numbers (taken modulo ZARN_T_COUNT + 1, so 0 and one
// unknown number occur); the rest of the input is the text.
//
// Seeds: corpus/transform_plan/.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/detect/transform.h"
#include "core/detect/transform_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t arena_size = (size_t)data[0] * 64;
    size_t nchains = data[1] % 17, at = 2;
    std::vector<std::vector<uint8_t>> chains;
    for (size_t c = 0; c < nchains && at < size; c++) {
        size_t n = data[at++] % 11;
        std::vector<uint8_t> chain;
        for (size_t k = 0; k < n && at < size; k++)
            chain.push_back((uint8_t)(data[at++] % (ZARN_T_COUNT + 1)));
        chains.push_back(chain);
    }
    // The text in a buffer of its own size, so that a read past it is seen.
    const size_t len = size - at;
    std::vector<char> text(data + at, data + size);
    const size_t cap = 3 * len + 16;
    std::vector<char> arena(arena_size), a(cap), b(cap), sa(cap), sb(cap);
    zarn_tplan plan;
    zarn_tplan_init(&plan, arena_size ? arena.data() : nullptr, arena_size);
    std::map<uint64_t, std::string> by_key;
    for (const std::vector<uint8_t> &chain : chains) {
        size_t want_len = 0, got_len = 0;
        const char *want = zarn_transform_chain(chain.data(), chain.size(), text.data(), len, sa.data(), sb.data(),
                                                cap, &want_len);
        uint64_t key = 0;
        const char *got = zarn_tplan_chain(&plan, 1, chain.data(), chain.size(), text.data(), len, a.data(), b.data(),
                                           cap, &got_len, &key);
        if ((want == nullptr) != (got == nullptr))
            abort();
        if (!got)
            continue;
        std::string w(want, want_len), g(got, got_len);
        if (w != g)
            abort();
        if (key == ZARN_TPLAN_NO_KEY)
            continue;
        auto [it, fresh] = by_key.emplace(key, g);
        if (!fresh && it->second != g)
            abort();
    }
    return 0;
}
