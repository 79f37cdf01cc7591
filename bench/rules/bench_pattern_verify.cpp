// The load-time check of stored compiled patterns, per pattern, over a set of rule-like
// patterns compiled by PCRE (with their study data):
//   header     what the loaders checked before: magic and recorded size through
//              pcre_fullinfo, the tables address;
//   walk       pattern_verify without study data: header, name table, the code walked;
//   walk+study pattern_verify with the study block: the walk, then pcre_study of the pattern
//              compared with the stored block.
// Every side goes over the same patterns in the same order; the time is per pattern.
#include <benchmark/benchmark.h>
#include <pcre.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/rules/pattern_verify.h"

namespace {

struct Stored {
    std::vector<uint8_t> code, study;
};

const std::vector<Stored> &patterns()
{
    static std::vector<Stored> all = [] {
        const char *shapes[] = {
            "(?i)\\b(eval|assert|system|passthru|shell_exec|popen)\\s*\\(",
            "^(?:[a-z0-9_-]+/)*[a-z0-9_-]+\\.ph(?:p[3-7]?|tml)$",
            "base64_decode\\s*\\(\\s*['\"][A-Za-z0-9+/=]{40,}",
            "(?:\\.\\./){2,}(?:etc|proc)/",
            "(?<scheme>https?|ftp)://[^/\\s]+/(?:[^\\s?#]*)(?:\\?[^\\s#]*)?",
            "\\$_(?:GET|POST|REQUEST|COOKIE)\\[['\"]?\\w+['\"]?\\]",
            "(?s)<\\?php.{0,200}?(?:preg_replace\\s*\\(.*/e|create_function)",
            "[\\x00-\\x08\\x0e-\\x1f]{4,}",
        };
        std::vector<Stored> out;
        for (int copy = 0; copy < 125; copy++) {
            for (const char *shape : shapes) {
                std::string p = std::string(shape) + "|rule" + std::to_string(copy);
                const char *err = nullptr;
                int off = 0;
                pcre *re = pcre_compile(p.c_str(), 0, &err, &off, nullptr);
                if (!re)
                    continue;
                size_t size = 0;
                pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
                Stored s;
                s.code.assign((uint8_t *)re, (uint8_t *)re + size);
                pcre_extra *x = pcre_study(re, PCRE_STUDY_EXTRA_NEEDED, &err);
                if (x) {
                    s.study.assign((uint8_t *)x->study_data, (uint8_t *)x->study_data + PATTERN_STUDY_SIZE);
                    pcre_free_study(x);
                }
                pcre_free(re);
                out.push_back(std::move(s));
            }
        }
        return out;
    }();
    return all;
}

void BM_PatternCheck(benchmark::State &state)
{
    const auto &ps = patterns();
    const int mode = (int)state.range(0);
    size_t bytes = 0;
    for (const Stored &s : ps)
        bytes += s.code.size();
    for (auto _ : state) {
        int bad = 0;
        for (const Stored &s : ps) {
            if (mode == 0) {
                size_t size = 0;
                uint64_t tables;
                memcpy(&tables, s.code.data() + 48, 8);
                bad += pcre_fullinfo((const pcre *)s.code.data(), nullptr, PCRE_INFO_SIZE, &size) != 0 ||
                       size > s.code.size() || tables != 0;
            } else {
                bad += pattern_verify(s.code.data(), s.code.size(), mode == 2 ? s.study.data() : nullptr,
                                      s.study.size()) != 0;
            }
        }
        benchmark::DoNotOptimize(bad);
        if (bad)
            state.SkipWithError("a pattern was refused");
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * ps.size()));
    state.counters["ns_per_pattern"] =
        benchmark::Counter((double)ps.size(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["patterns"] = (double)ps.size();
    state.counters["avg_bytes"] = (double)bytes / (double)ps.size();
}
BENCHMARK(BM_PatternCheck)->ArgName("header0_walk1_study2")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
