/*
 * Turns one pattern into plain byte strings: the compiled block and any study data are copied out,
 * and PCRE's own objects are freed before returning. On failure both strings stay empty and the
 * reason goes into failure.
 */
#include "pcre_store.h"

#include <pcre.h>

#include <cstdlib>

namespace packer {

// A zero-byte request still gets one byte, so null can only mean out of memory.
static void *zeroed_pcre_malloc(size_t n) { return calloc(1, n ? n : 1); }

namespace {
struct ZeroedPcreAlloc {
    void *(*saved)(size_t);
    ZeroedPcreAlloc() : saved(pcre_malloc) { pcre_malloc = zeroed_pcre_malloc; }
    ~ZeroedPcreAlloc() { pcre_malloc = saved; }
};
}  // namespace

bool start_optimisation_safe(const std::string &source)
{
    return source.find("(*") == std::string::npos && source.find("(?C") == std::string::npos;
}

CompiledPattern compile_for_storing(const std::string &source, int options, bool study, PcreFailure *failure)
{
    ZeroedPcreAlloc zeroed;
    *failure = PcreFailure();
    CompiledPattern out;
    const char *err = nullptr;
    int erroff = 0;
    pcre *code = pcre_compile(source.c_str(), options, &err, &erroff, nullptr);
    if (!code) {
        failure->kind = PcreFailure::kCompile;
        failure->message = err ? err : "error";
        failure->offset = erroff;
        return out;
    }
    size_t size = 0;
    if (pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size) != 0 || size == 0) {
        pcre_free(code);
        failure->kind = PcreFailure::kSize;
        return out;
    }
    // The size is passed because compiled code can contain zero bytes.
    out.code.assign(reinterpret_cast<const char *>(code), size);
    if (study) {
        const char *serr = nullptr;
        pcre_extra *extra = pcre_study(code, 0, &serr);
        // pcre_study also returns null when it finds nothing useful, so only serr tells a failure.
        if (serr) {
            pcre_free(code);
            failure->kind = PcreFailure::kStudy;
            failure->message = serr;
            // The code was already copied above.
            out.code.clear();
            return out;
        }
        if (extra) {
            size_t ssize = 0;
            // Only the study bytes are kept, since pcre_extra itself holds pointers.
            if ((extra->flags & PCRE_EXTRA_STUDY_DATA) && extra->study_data &&
                pcre_fullinfo(code, extra, PCRE_INFO_STUDYSIZE, &ssize) == 0 && ssize > 0)
                out.study.assign(static_cast<const char *>(extra->study_data), ssize);
            pcre_free_study(extra);
        }
    }
    pcre_free(code);
    // PCRE_AUTO_CALLOUT inserts callouts the source text does not show.
    out.start_safe = (options & PCRE_AUTO_CALLOUT) == 0 && start_optimisation_safe(source);
    return out;
}

}  // namespace packer
