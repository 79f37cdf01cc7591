// Lays out the pd database from plain records and compiles its patterns.
#include "pd/pd_database.h"

#include "pcre_store.h"
#include "pd/scan_gate.h"
#include "trim.h"
#include "write_file.h"

#include "core/foundation/loadstore.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

namespace packer::pd {

namespace {

// Hyperscan's compiled code may hold bytes the compiler never wrote (allocation slack,
// padding). Zero-filled allocations make those bytes, and so the whole file, depend on the
// source alone (compile_for_storing does the same for PCRE).
void *zeroed_alloc(size_t size)
{
    return calloc(1, size ? size : 1);
}

struct ZeroedHsAllocator {
    ZeroedHsAllocator() { hs_set_allocator(zeroed_alloc, free); }
    // Hyperscan cannot report its current allocator; the builder is the only code in its
    // processes that sets one, so going back means going back to the default.
    ~ZeroedHsAllocator() { hs_set_allocator(nullptr, nullptr); }
};

struct Out {
    std::string bytes;
    uint64_t size() const { return bytes.size(); }
    void align(size_t a)
    {
        while (bytes.size() % a)
            bytes.push_back('\0');
    }
    uint64_t reserve(size_t n, size_t a = 8)
    {
        align(a);
        uint64_t at = bytes.size();
        bytes.resize(at + n, '\0');
        return at;
    }
    uint8_t *at(uint64_t off) { return reinterpret_cast<uint8_t *>(bytes.data()) + off; }
    void u32(uint64_t off, uint32_t v) { store_u32(at(off), v); }
    void u64(uint64_t off, uint64_t v) { store_u64(at(off), v); }
};

std::string prefix(const std::string &where)
{
    return where.empty() ? std::string() : where + ": ";
}

CompiledPattern compile_confirm(const HsPattern &p)
{
    PcreFailure f;
    CompiledPattern c = compile_for_storing(*p.confirm, p.confirm_options, p.study, &f);
    switch (f.kind) {
    case PcreFailure::kNone:
        return c;
    case PcreFailure::kCompile:
        throw SourceError(prefix(p.where) + "confirm pattern '" + *p.confirm + "' does not compile: " + f.message +
                          " at offset " + std::to_string(f.offset));
    case PcreFailure::kSize:
        throw SourceError(prefix(p.where) + "PCRE gives no size for the confirm pattern");
    case PcreFailure::kStudy:
        break;
    }
    throw SourceError(prefix(p.where) + "confirm pattern cannot be studied: " + f.message);
}

// Refuses what Hyperscan would refuse in one database, naming the pattern as the source
// numbers it (Hyperscan names patterns by their index in the compile call and ids by number).
// Checked on the whole database, also when it is compiled in parts.
void check_database(const HsDatabase &db, const std::vector<uint32_t> &ids)
{
    if (db.patterns.empty())
        throw SourceError("database '" + db.name + "' has no patterns");
    // The first pattern with each id, with and without singlematch.
    std::map<uint32_t, std::pair<size_t, size_t>> first;
    const size_t none = SIZE_MAX;
    for (size_t i = 0; i < db.patterns.size(); ++i) {
        const HsPattern &p = db.patterns[i];
        if ((p.hs_flags & HS_FLAG_SINGLEMATCH) && (p.hs_flags & HS_FLAG_SOM_LEFTMOST))
            throw SourceError(prefix(p.where) + "the flags 'singlematch' and 'som_leftmost' cannot be combined");
        auto it = first.emplace(ids[i], std::make_pair(none, none)).first;
        bool single = (p.hs_flags & HS_FLAG_SINGLEMATCH) != 0;
        size_t other = single ? it->second.second : it->second.first;
        if (other != none) {
            std::string how = p.confirm ? "shares its confirmation with pattern " + std::to_string(other + 1) + ","
                                        : "sets bit " + std::to_string(p.bit) + " without a confirm, as pattern " +
                                              std::to_string(other + 1) + " does,";
            throw SourceError(prefix(p.where) + how + " and the two must agree on 'singlematch'");
        }
        size_t &mine = single ? it->second.first : it->second.second;
        if (mine == none)
            mine = i;
    }
}

// The given patterns of the database, compiled, in the form the runtime scans in place, as
// it is laid out at a 64-byte aligned address (the compiler's own output depends on where
// malloc put it).
std::string compile_database(const HsDatabase &db, const std::vector<uint32_t> &ids, const std::vector<size_t> &which)
{
    std::vector<const char *> exprs;
    std::vector<unsigned> flags;
    std::vector<unsigned> part_ids;
    for (size_t i : which) {
        exprs.push_back(db.patterns[i].expression.c_str());
        flags.push_back(db.patterns[i].hs_flags);
        part_ids.push_back(ids[i]);
    }
    // A baseline target, so that the file runs on any x86-64 host (and under valgrind).
    hs_platform_info_t platform;
    memset(&platform, 0, sizeof platform);
    platform.tune = HS_TUNE_FAMILY_GENERIC;
    platform.cpu_features = 0;
    hs_database_t *compiled = nullptr;
    hs_compile_error_t *cerr = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), part_ids.data(), (unsigned)exprs.size(), HS_MODE_BLOCK,
                         &platform, &compiled, &cerr) != HS_SUCCESS) {
        std::string msg = cerr && cerr->message ? cerr->message : "unknown error";
        int bad = cerr ? cerr->expression : -1;
        hs_free_compile_error(cerr);
        if (bad >= 0 && (size_t)bad < which.size()) {
            const HsPattern &p = db.patterns[which[(size_t)bad]];
            throw SourceError(prefix(p.where) + "pattern '" + p.expression + "' of database '" + db.name +
                              "' does not compile: " + msg);
        }
        throw SourceError("database '" + db.name + "' does not compile: " + msg);
    }
    char *ser = nullptr;
    size_t ser_len = 0;
    hs_error_t rc = hs_serialize_database(compiled, &ser, &ser_len);
    hs_free_database(compiled);
    if (rc != HS_SUCCESS)
        throw SourceError("database '" + db.name + "': cannot serialise (" + std::to_string(rc) + ")");
    std::unique_ptr<char, decltype(&free)> ser_owner(ser, free);
    size_t mem_size = 0;
    if (hs_serialized_database_size(ser, ser_len, &mem_size) != HS_SUCCESS || mem_size == 0)
        throw SourceError("database '" + db.name + "': cannot size the deserialised form");
    size_t alloc = (mem_size + PD_DB_ALIGN - 1) / PD_DB_ALIGN * PD_DB_ALIGN;
    std::unique_ptr<void, decltype(&free)> buf(aligned_alloc(PD_DB_ALIGN, alloc), free);
    if (!buf)
        throw SourceError("database '" + db.name + "': out of memory");
    memset(buf.get(), 0, alloc);
    hs_database_t *placed = static_cast<hs_database_t *>(buf.get());
    if (hs_deserialize_database_at(ser, ser_len, placed) != HS_SUCCESS)
        throw SourceError("database '" + db.name + "': cannot deserialise in place");
    size_t used = 0;
    if (hs_database_size(placed, &used) != HS_SUCCESS || used == 0 || used > alloc)
        throw SourceError("database '" + db.name + "': cannot size the database");
    return std::string(static_cast<const char *>(buf.get()), used);
}

uint32_t needed_words(const PdModel &model)
{
    uint64_t top = 0;  // highest bit number + 1
    auto see = [&](uint32_t b) { top = std::max<uint64_t>(top, (uint64_t)b + 1); };
    for (uint32_t b : model.initial_bits)
        see(b);
    for (const HsDatabase &db : model.databases)
        for (const HsPattern &p : db.patterns)
            see(p.bit);
    auto rec = [&](const PdRecord &r) {
        for (const PdSuppression &s : r.suppress) {
            see(s.bit);
            for (uint32_t b : s.mask)
                see(b);
        }
        for (const PdCandidate &c : r.candidates)
            for (uint32_t b : c.mask)
                see(b);
        for (const PdHostCondition &h : r.host_conditions)
            see(h.bit);
    };
    if (model.rinit)
        rec(*model.rinit);
    if (model.fopen)
        rec(*model.fopen);
    for (const PdRecord &r : model.records)
        rec(r);
    uint64_t words = (top + 63) / 64;
    return (uint32_t)std::max<uint64_t>(words, 1);
}

void store_mask(Out &out, uint64_t off, const std::vector<uint32_t> &bits)
{
    for (uint32_t b : bits) {
        uint64_t at = off + (b / 64) * 8;
        out.u64(at, load_u64(out.at(at)) | (1ull << (b % 64)));
    }
}

// The database's patterns in the groups it is compiled in: one without scan gates, else as
// gate_groups decides. A pattern confirmed by PCRE (its Hyperscan form is only a prefilter)
// is never gated.
std::vector<GateGroup> database_groups(const HsDatabase &db, bool gates)
{
    std::vector<GateInput> in;
    for (const HsPattern &p : db.patterns)
        in.push_back({&p.expression, p.hs_flags, gates && !p.confirm});
    if (gates)
        return gate_groups(in);
    GateGroup one;
    for (size_t j = 0; j < in.size(); ++j)
        one.which.push_back(j);
    return {one};
}

// The compilations a build needs: every confirm pattern with PCRE and every distinct
// database with Hyperscan, run on worker threads while the layout is written. Each
// compilation depends on its own input alone, so the results, and the file, are the same for
// any number of workers. Failures are kept and reported in the order a one-by-one build would
// meet them: confirm patterns first, then databases in source order.
//
// A database of more than split_above patterns is compiled in parts of at most that many
// (as even as they come), stored as a database set: Hyperscan's compile time grows faster
// than its number of patterns, and parts also compile side by side.
class Compiles {
public:
    // Hyperscan takes some 35-50 KB per pattern of the databases it is compiling (measured on
    // signature packs, more for larger databases), so this bounds the compilers' memory near
    // 2.5 GB.
    static constexpr size_t kPatternsInFlight = 50000;

    Compiles(const PdModel &model, const PdLayout &layout, const std::vector<const HsPattern *> &confirms,
             unsigned jobs, size_t split_above)
        : confirms_(confirms), confirm_out_(confirms.size()), confirm_err_(confirms.size())
    {
        // Databases with the same patterns, flags and ids compile once.
        std::map<std::vector<std::tuple<std::string, unsigned, uint32_t>>, size_t> seen;
        for (size_t i = 0; i < model.databases.size(); ++i) {
            const HsDatabase &db = model.databases[i];
            std::vector<std::tuple<std::string, unsigned, uint32_t>> key;
            key.reserve(db.patterns.size());
            for (size_t j = 0; j < db.patterns.size(); ++j)
                key.emplace_back(db.patterns[j].expression, db.patterns[j].hs_flags, layout.pattern_ids[i][j]);
            auto it = seen.find(key);
            if (it == seen.end()) {
                it = seen.emplace(std::move(key), dbs_.size()).first;
                Db d;
                d.db = &db;
                d.ids = &layout.pattern_ids[i];
                for (auto &[which, gate] : database_groups(db, model.scan_gates)) {
                    size_t n = which.size();
                    size_t nparts = split_above && n > split_above ? (n + split_above - 1) / split_above : 1;
                    for (size_t k = 0; k < nparts; ++k) {
                        Part pt;
                        pt.which.assign(which.begin() + (ptrdiff_t)(n * k / nparts),
                                        which.begin() + (ptrdiff_t)(n * (k + 1) / nparts));
                        pt.gate = gate;
                        d.parts.push_back(std::move(pt));
                    }
                }
                dbs_.push_back(std::move(d));
            }
            db_of_.push_back(it->second);
        }
        // Confirm patterns first, since the layout needs them first; then the database parts,
        // the largest first, so that the longest compilations do not start last.
        for (size_t k = 0; k < confirms_.size(); ++k)
            order_.push_back({k, 0});
        std::vector<std::pair<size_t, size_t>> parts;
        for (size_t u = 0; u < dbs_.size(); ++u)
            for (size_t k = 0; k < dbs_[u].parts.size(); ++k)
                parts.push_back({u, k});
        std::stable_sort(parts.begin(), parts.end(), [&](const auto &x, const auto &y) {
            return part(x).which.size() > part(y).which.size();
        });
        for (const auto &uk : parts)
            order_.push_back({confirms_.size() + uk.first, uk.second});
        confirms_left_ = confirms_.size();
        if (jobs == 0)
            jobs = std::max(1u, std::thread::hardware_concurrency());
        jobs = (unsigned)std::min<size_t>(jobs, std::max<size_t>(order_.size(), 1));
        if (jobs <= 1) {
            for (const Task &t : order_)
                run(t);
            return;
        }
        for (unsigned w = 0; w < jobs; ++w) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error &) {
                break;  // fewer workers take the same tasks
            }
        }
        if (workers_.empty())
            work();
    }

    ~Compiles()
    {
        // A build that failed part-way does not wait for work nobody will read.
        stop_ = true;
        for (std::thread &t : workers_)
            t.join();
    }

    Compiles(const Compiles &) = delete;
    Compiles &operator=(const Compiles &) = delete;

    // Waits for the confirm patterns; throws the first failure.
    void wait_confirms()
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] { return confirms_left_ == 0; });
        }
        for (const std::string &e : confirm_err_)
            if (!e.empty())
                throw SourceError(e);
    }

    // Waits for every compilation; throws the first database failure: a database's own checks
    // before its parts, its parts in order.
    void wait_all()
    {
        for (std::thread &t : workers_)
            t.join();
        workers_.clear();
        for (Db &d : dbs_) {
            try {
                check_database(*d.db, *d.ids);
            } catch (const std::bad_alloc &) {
                throw SourceError("database '" + d.db->name + "': out of memory");
            }
            for (const Part &pt : d.parts)
                if (!pt.error.empty())
                    throw SourceError(pt.error);
        }
    }

    const CompiledPattern &confirm(size_t k) const { return confirm_out_[k]; }
    size_t unique_databases() const { return dbs_.size(); }
    size_t database_of(size_t i) const { return db_of_[i]; }
    size_t parts(size_t u) const { return dbs_[u].parts.size(); }
    size_t all_parts() const
    {
        size_t n = 0;
        for (const Db &d : dbs_)
            n += d.parts.size();
        return n;
    }
    const std::string &database(size_t u, size_t k) const { return dbs_[u].parts[k].bytes; }
    const std::optional<ByteSet> &gate(size_t u, size_t k) const { return dbs_[u].parts[k].gate; }
    void release(size_t u, size_t k) { std::string().swap(dbs_[u].parts[k].bytes); }

private:
    struct Part {
        std::vector<size_t> which;    // patterns of the database
        std::optional<ByteSet> gate;  // bytes one of which every match holds, stored with it
        std::string bytes;
        std::string error;
    };
    struct Db {
        const HsDatabase *db = nullptr;
        const std::vector<uint32_t> *ids = nullptr;
        std::vector<Part> parts;
    };
    struct Task {
        size_t what;  // a confirm pattern below confirms_.size(), else that plus a database
        size_t part;
    };
    const Part &part(const std::pair<size_t, size_t> &uk) const { return dbs_[uk.first].parts[uk.second]; }

    void run(const Task &task)
    {
        if (task.what < confirms_.size()) {
            size_t k = task.what;
            try {
                confirm_out_[k] = compile_confirm(*confirms_[k]);
            } catch (const SourceError &e) {
                confirm_err_[k] = e.what();
            } catch (const std::bad_alloc &) {
                confirm_err_[k] = prefix(confirms_[k]->where) + "confirm pattern: out of memory";
            } catch (const std::exception &e) {
                confirm_err_[k] = prefix(confirms_[k]->where) + "confirm pattern: " + e.what();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (--confirms_left_ == 0)
                done_.notify_all();
            return;
        }
        Db &d = dbs_[task.what - confirms_.size()];
        Part &pt = d.parts[task.part];
        size_t weight = pt.which.size();
        {
            // Hyperscan needs some tens of kilobytes per pattern while it compiles, so the
            // patterns compiling at once are bounded: many large databases at a time would
            // take more memory than the build is worth. One compilation always runs.
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] { return in_flight_ == 0 || in_flight_ + weight <= kPatternsInFlight; });
            in_flight_ += weight;
        }
        try {
            if (!d.db->patterns.empty())
                pt.bytes = compile_database(*d.db, *d.ids, pt.which);
        } catch (const SourceError &e) {
            pt.error = e.what();
        } catch (const std::bad_alloc &) {
            pt.error = "database '" + d.db->name + "': out of memory";
        } catch (const std::exception &e) {
            pt.error = "database '" + d.db->name + "': " + e.what();
        }
        // The compiler's memory was taken from this thread's own malloc arena, which keeps it
        // unless told otherwise; the next compilation may run on another thread.
        trim_free_memory();
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_ -= weight;
        done_.notify_all();
    }

    void work()
    {
        for (;;) {
            size_t i = next_.fetch_add(1);
            if (i >= order_.size())
                return;
            // Confirm patterns still count down when the build gives up, so no waiter hangs.
            if (stop_ && order_[i].what >= confirms_.size())
                continue;
            run(order_[i]);
        }
    }

    const std::vector<const HsPattern *> &confirms_;
    std::vector<CompiledPattern> confirm_out_;
    std::vector<std::string> confirm_err_;
    std::vector<Db> dbs_;
    std::vector<size_t> db_of_;
    std::vector<Task> order_;
    std::vector<std::thread> workers_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    size_t confirms_left_ = 0;
    size_t in_flight_ = 0;  // patterns of the databases compiling now
};

}  // namespace

std::string build_pd_database(const PdModel &model, PdLayout *layout_out, unsigned jobs, size_t split_above)
{
    ZeroedHsAllocator zeroed;
    PdLayout L;

    // Bit set size and the match ids of every pattern.
    uint32_t need = needed_words(model);
    if (model.bit_words != 0 && model.bit_words < need)
        throw SourceError(prefix(model.bit_words_where) + "bit_words " + std::to_string(model.bit_words) +
                          " is too small: the bits used need " + std::to_string(need));
    L.bit_words = model.bit_words ? model.bit_words : need;
    if (L.bit_words > PD_MAX_BIT_WORDS)
        throw SourceError(prefix(model.bit_words_where) + "the bit set needs " + std::to_string(L.bit_words) +
                          " words; the library takes at most " + std::to_string(PD_MAX_BIT_WORDS));
    L.first_confirm_id = L.bit_words * 64;

    // Identical confirmations share one entry.
    std::map<std::tuple<std::string, int, bool, uint32_t>, uint32_t> confirm_index;
    std::vector<const HsPattern *> confirms;
    for (const HsDatabase &db : model.databases) {
        std::vector<uint32_t> ids;
        for (const HsPattern &p : db.patterns) {
            if (!p.confirm) {
                ids.push_back(p.bit);
                continue;
            }
            auto key = std::make_tuple(*p.confirm, p.confirm_options, p.study, p.bit);
            auto it = confirm_index.find(key);
            if (it == confirm_index.end()) {
                it = confirm_index.emplace(key, (uint32_t)confirms.size()).first;
                confirms.push_back(&p);
            }
            ids.push_back(L.first_confirm_id + it->second);
        }
        L.pattern_ids.push_back(std::move(ids));
    }

    auto check_db = [&](const std::optional<size_t> &i, const char *what) {
        if (i && *i >= model.databases.size())
            throw SourceError(std::string(what) + " names database " + std::to_string(*i) + " of " +
                              std::to_string(model.databases.size()));
    };
    auto check_group = [&](const PdCandidate &c) {
        if (c.group && *c.group >= model.groups.size())
            throw SourceError("candidate " + std::to_string(c.id) + " names group " + std::to_string(*c.group) +
                              " of " + std::to_string(model.groups.size()));
    };
    check_db(model.exclude_db, "the exclude database");
    check_db(model.domain_db, "the domain database");

    Out out;
    size_t nrec = model.records.size();
    // A model with host conditions keeps one more slot after the record list: the offset of
    // their table.
    bool any_hostc = model.rinit && !model.rinit->host_conditions.empty();
    any_hostc = any_hostc || (model.fopen && !model.fopen->host_conditions.empty());
    for (const PdRecord &r : model.records)
        any_hostc = any_hostc || !r.host_conditions.empty();
    out.reserve(PD_HDR_RECORD_OFFS + 8 * (nrec + 1) + (any_hostc ? 8 : 0));
    out.u64(PD_HDR_MAGIC, PD_DB_MAGIC);
    out.u64(PD_HDR_VERSION, PD_DB_VERSION);
    out.u32(PD_HDR_DB_SIG, (uint32_t)model.signature);
    out.u32(PD_HDR_BIT_WORDS, L.bit_words);
    out.u32(PD_HDR_FIRST_CONFIRM_ID, L.first_confirm_id);

    L.initial_bits_off = out.reserve(8 * (size_t)L.bit_words);
    store_mask(out, L.initial_bits_off, model.initial_bits);
    out.u64(PD_HDR_INITIAL_BITS_OFF, L.initial_bits_off);

    for (const PdGroup &g : model.groups) {
        uint64_t at = out.reserve(PD_GROUP_SIZE);
        out.u32(at + PD_GROUP_ID, g.id);
        out.u32(at + PD_GROUP_ALWAYS, g.always);
        L.group_offs.push_back(at);
    }

    // Texts, each stored once.
    std::map<std::string, uint64_t> texts;
    auto text = [&](const std::string &s) -> uint64_t {
        auto it = texts.find(s);
        if (it != texts.end())
            return it->second;
        uint64_t at = out.reserve(s.size() + 1, 1);
        memcpy(out.at(at), s.data(), s.size());
        texts.emplace(s, at);
        return at;
    };

    // Confirm entries and their table. Their patterns, and the databases, compile on the
    // workers meanwhile.
    Compiles compiles(model, L, confirms, jobs, split_above == 0 ? kDefaultSplitAbove : split_above);
    compiles.wait_confirms();
    for (size_t k = 0; k < confirms.size(); ++k) {
        const HsPattern *p = confirms[k];
        const CompiledPattern &c = compiles.confirm(k);
        uint64_t at = out.reserve(PD_CONF_PATTERN + c.code.size());
        out.u32(at + PD_CONF_BIT, p->bit);
        memcpy(out.at(at + PD_CONF_PATTERN), c.code.data(), c.code.size());
        if (!c.study.empty()) {
            uint64_t s = out.reserve(c.study.size());
            memcpy(out.at(s), c.study.data(), c.study.size());
            out.u64(at + PD_CONF_STUDY_OFF, s);
        }
        L.confirm_offs.push_back(at);
    }

    // Function records with their entries. Database offsets are filled in once the databases
    // are placed.
    struct DbRef {
        uint64_t field;
        size_t db;
    };
    std::vector<DbRef> db_refs;
    struct ScanRef {
        uint64_t record;
        const PdTransformedScan *scan;
    };
    std::vector<ScanRef> scan_refs;
    struct HostcRef {
        uint64_t record;
        const PdHostCondition *cond;
        int32_t level;  // the highest level of a candidate that needs the bit
    };
    std::vector<HostcRef> hostc_refs;
    auto write_record = [&](const PdRecord &r, const std::string &what) -> uint64_t {
        for (const PdCandidate &c : r.candidates)
            check_group(c);
        size_t nentries = r.suppress.size() + 1 + r.candidates.size() + 1;
        uint64_t at = out.reserve(PD_REC_ENTRY_OFFS + 8 * nentries);
        if (r.name)
            out.u64(at + PD_REC_NAME_OFF, text(*r.name));
        *out.at(at + PD_REC_LETTER) = (uint8_t)r.letter;
        out.u64(at + PD_REC_FLAGS, r.flags);
        const std::pair<size_t, const std::optional<size_t> *> dbs[] = {
            {PD_REC_DATA_DB_OFF, &r.data_db},     {PD_REC_PARAMS_DB_OFF, &r.params_db}, {PD_REC_SCRIPT_DB_OFF, &r.script_db},
            {PD_REC_PARAM0_DB_OFF, &r.param0_db}, {PD_REC_PARAM1_DB_OFF, &r.param1_db},
        };
        for (const auto &[field, db] : dbs) {
            check_db(*db, what.c_str());
            if (*db)
                db_refs.push_back({at + field, **db});
        }
        for (const PdTransformedScan &s : r.scans) {
            check_db(s.db, what.c_str());
            if (s.chain.empty() || s.chain.size() > PD_TSCAN_CHAIN_MAX)
                throw SourceError(what + ": a transformed scan needs 1 to " + std::to_string(PD_TSCAN_CHAIN_MAX) +
                                  " transformations");
            scan_refs.push_back({at, &s});
        }
        for (const PdHostCondition &h : r.host_conditions) {
            if (h.param >= 10 || h.kind != PD_HOSTC_KIND_OFF_HOST_URL)
                throw SourceError(what + ": a host condition judges one of parameters 0 to 9");
            // A call asked at a level above every candidate that needs the bit never uses it,
            // so the matcher may leave the condition out; a suppression entry that reads or
            // clears it needs it at every level.
            int32_t level = INT32_MIN;
            for (const PdCandidate &c : r.candidates)
                if (std::find(c.mask.begin(), c.mask.end(), h.bit) != c.mask.end())
                    level = std::max(level, c.level);
            for (const PdSuppression &sup : r.suppress)
                if (sup.bit == h.bit || std::find(sup.mask.begin(), sup.mask.end(), h.bit) != sup.mask.end())
                    level = INT32_MAX;
            hostc_refs.push_back({at, &h, level});
        }
        uint64_t slot = at + PD_REC_ENTRY_OFFS;
        for (const PdSuppression &s : r.suppress) {
            uint64_t e = out.reserve(PD_SUP_MASK + 8 * (size_t)L.bit_words);
            out.u32(e + PD_SUP_BIT, s.bit);
            store_mask(out, e + PD_SUP_MASK, s.mask);
            out.u64(slot, e);
            slot += 8;
        }
        slot += 8;  // ends the suppression entries
        for (const PdCandidate &c : r.candidates) {
            uint64_t e = out.reserve(PD_CAND_MASK + 8 * (size_t)L.bit_words);
            out.u32(e + PD_CAND_ID, c.id);
            out.u32(e + PD_CAND_ACTION, c.action);
            out.u32(e + PD_CAND_LEVEL, (uint32_t)c.level);
            if (c.group)
                out.u64(e + PD_CAND_GROUP_OFF, L.group_offs[*c.group]);
            if (c.message)
                out.u64(e + PD_CAND_MESSAGE_OFF, text(*c.message));
            store_mask(out, e + PD_CAND_MASK, c.mask);
            out.u64(slot, e);
            slot += 8;
        }
        return at;
    };
    if (model.rinit) {
        L.rinit_off = write_record(*model.rinit, "the request-init record");
        out.u64(PD_HDR_RINIT_RECORD_OFF, L.rinit_off);
    }
    if (model.fopen) {
        L.fopen_off = write_record(*model.fopen, "the fopen record");
        out.u64(PD_HDR_FOPEN_RECORD_OFF, L.fopen_off);
    }
    for (size_t i = 0; i < nrec; ++i) {
        const PdRecord &r = model.records[i];
        uint64_t at = write_record(r, "record " + (r.name ? *r.name : std::to_string(i)));
        out.u64(PD_HDR_RECORD_OFFS + 8 * i, at);
        L.record_offs.push_back(at);
    }

    // A record-ordered table of count entries of entry_size bytes: its place, header written.
    auto record_table = [&](size_t count, uint32_t entry_size) {
        uint64_t at = out.reserve(PD_RTAB_ENTRIES + entry_size * count);
        out.u32(at + PD_RTAB_COUNT, (uint32_t)count);
        out.u32(at + PD_RTAB_ENTRY_SIZE, entry_size);
        return at;
    };

    // The transformed scans, in record order (the order records were written in). Their
    // database offsets are filled in once the databases are placed.
    if (!scan_refs.empty()) {
        L.tscan_table_off = record_table(scan_refs.size(), PD_TSCAN_SIZE);
        for (size_t i = 0; i < scan_refs.size(); ++i) {
            uint64_t e = L.tscan_table_off + PD_TSCAN_ENTRIES + PD_TSCAN_SIZE * i;
            out.u64(e + PD_TSCAN_RECORD_OFF, scan_refs[i].record);
            *out.at(e + PD_TSCAN_OVER) = scan_refs[i].scan->over;
            *out.at(e + PD_TSCAN_CHAIN_LEN) = (uint8_t)scan_refs[i].scan->chain.size();
            for (size_t k = 0; k < scan_refs[i].scan->chain.size(); ++k)
                *out.at(e + PD_TSCAN_CHAIN + k) = scan_refs[i].scan->chain[k];
            db_refs.push_back({e + PD_TSCAN_DB_OFF, scan_refs[i].scan->db});
        }
        out.u64(PD_HDR_VERSION, PD_DB_VERSION_TSCANS);
        out.u64(PD_HDR_TSCAN_TABLE_OFF, L.tscan_table_off);
    }

    // The host conditions, in record order; their table's offset goes in the slot after the
    // record list.
    if (!hostc_refs.empty()) {
        L.hostc_table_off = record_table(hostc_refs.size(), PD_HOSTC_SIZE);
        for (size_t i = 0; i < hostc_refs.size(); ++i) {
            uint64_t e = L.hostc_table_off + PD_HOSTC_ENTRIES + PD_HOSTC_SIZE * i;
            out.u64(e + PD_HOSTC_RECORD_OFF, hostc_refs[i].record);
            out.u32(e + PD_HOSTC_BIT, hostc_refs[i].cond->bit);
            out.u32(e + PD_HOSTC_LEVEL, (uint32_t)hostc_refs[i].level);
            *out.at(e + PD_HOSTC_KIND) = hostc_refs[i].cond->kind;
            *out.at(e + PD_HOSTC_PARAM) = hostc_refs[i].cond->param;
        }
        out.u64(PD_HDR_VERSION, load_u64(out.at(PD_HDR_VERSION)) | PD_DB_VERSION_HOSTC);
        out.u64(PD_HDR_RECORD_OFFS + 8 * (nrec + 1), L.hostc_table_off);
    }

    // The database list, then the databases themselves. A database the source names twice
    // with the same patterns and ids is stored, and listed, once; one compiled in parts is
    // stored as its parts and the database set that names them.
    compiles.wait_all();
    // The file's final size is known now: one allocation, rather than doubling past it.
    {
        uint64_t total = out.size() + 8 * (compiles.all_parts() + 1) + 8 * (confirms.size() + 1) + 64;
        for (size_t u = 0; u < compiles.unique_databases(); ++u)
            for (size_t k = 0; k < compiles.parts(u); ++k)
                total += compiles.database(u, k).size() + PD_DB_ALIGN + PD_DBSET_OFFS + 8 + PD_GATE_SIZE + 8;
        out.bytes.reserve(total);
    }
    if (!model.databases.empty()) {
        L.scratch_dbs_off = out.reserve(8 * (compiles.all_parts() + 1));
        out.u64(PD_HDR_SCRATCH_DBS_OFF, L.scratch_dbs_off);
    }
    std::vector<uint64_t> placed(compiles.unique_databases(), 0), placed_size(compiles.unique_databases(), 0);
    std::vector<std::vector<uint64_t>> part_offs(compiles.unique_databases()), gate_offs(compiles.unique_databases());
    size_t listed = 0;
    for (size_t i = 0; i < model.databases.size(); ++i) {
        size_t u = compiles.database_of(i);
        if (!placed[u]) {
            std::vector<uint64_t> members;
            for (size_t k = 0; k < compiles.parts(u); ++k) {
                const std::string &db = compiles.database(u, k);
                uint64_t at = out.reserve(db.size(), PD_DB_ALIGN);
                memcpy(out.at(at), db.data(), db.size());
                out.u64(L.scratch_dbs_off + 8 * listed++, at);
                part_offs[u].push_back(at);
                placed[u] = at;
                placed_size[u] = db.size();
                compiles.release(u, k);
                uint64_t gate_at = 0;
                if (const std::optional<ByteSet> &gate = compiles.gate(u, k)) {
                    // The gate follows its database; a file with one says so in its version.
                    gate_at = out.reserve(PD_GATE_SIZE);
                    out.u64(gate_at, PD_GATE_MAGIC);
                    out.u64(gate_at + PD_GATE_DB_OFF, at);
                    memcpy(out.at(gate_at + PD_GATE_BYTES), gate->bits.data(), gate->bits.size());
                    out.u64(PD_HDR_VERSION, load_u64(out.at(PD_HDR_VERSION)) | PD_DB_VERSION_GATES);
                    placed[u] = gate_at;
                    placed_size[u] = PD_GATE_SIZE;
                }
                gate_offs[u].push_back(gate_at);
                members.push_back(gate_at ? gate_at : at);
            }
            if (members.size() > 1) {
                placed_size[u] = PD_DBSET_OFFS + 8 * members.size();
                placed[u] = out.reserve(placed_size[u]);
                out.u64(placed[u], PD_DBSET_MAGIC);
                out.u32(placed[u] + PD_DBSET_COUNT, (uint32_t)members.size());
                for (size_t k = 0; k < members.size(); ++k)
                    out.u64(placed[u] + PD_DBSET_OFFS + 8 * k, members[k]);
            }
        }
        L.db_offs.push_back(placed[u]);
        L.db_sizes.push_back(placed_size[u]);
        L.db_part_offs.push_back(part_offs[u].size() > 1 ? part_offs[u] : std::vector<uint64_t>());
        L.db_gate_offs.push_back(gate_offs[u]);
    }
    for (const DbRef &ref : db_refs)
        out.u64(ref.field, L.db_offs[ref.db]);
    if (model.exclude_db)
        out.u64(PD_HDR_EXCLUDE_DB_OFF, L.db_offs[*model.exclude_db]);
    if (model.domain_db)
        out.u64(PD_HDR_DOMAIN_DB_OFF, L.db_offs[*model.domain_db]);

    // The confirm table has no recorded length: the loader takes it to run to the end of the
    // file, so it goes last.
    if (!confirms.empty()) {
        L.confirm_table_off = out.reserve(8 * confirms.size());
        for (size_t k = 0; k < confirms.size(); ++k)
            out.u64(L.confirm_table_off + 8 * k, L.confirm_offs[k]);
        out.u64(PD_HDR_CONFIRM_TABLE_OFF, L.confirm_table_off);
    }

    if (layout_out)
        *layout_out = std::move(L);
    return std::move(out.bytes);
}

void write_pd_database_file(const PdModel &model, const std::string &path, unsigned jobs, size_t split_above)
{
    write_file_atomic(path, build_pd_database(model, nullptr, jobs, split_above));
}

}  // namespace packer::pd
