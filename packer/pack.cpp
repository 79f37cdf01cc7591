// Writing every file kind of a pack source at its fixed path under an output root.
#include "pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "pd/exclusions.h"
#include "pd/marks.h"
#include "pd/pd_database.h"
#include "pd/whitelist.h"
#include "php_functions.h"
#include "zarn/detect.h"
#include "rules/region_builder.h"
#include "rules/rules_file.h"
#include "rules/rules_source.h"
#include "source_load.h"
#include "source_util.h"
#include "trim.h"
#include "write_file.h"

namespace packer {

const char *const kPackKinds[kPackKindCount] = {"rules", "script-rules", "pd", "whitelists", "marks", "exclusions"};

namespace {

// The rules file and pd database directories of the chosen generations.
std::vector<std::string> generation_dirs(const PackOptions &o)
{
    std::vector<std::string> dirs;
    if (o.versioned_generation)
        dirs.push_back(o.outroot + ZARN_DIR_SIGS "PA_RULES_VERSION/");
    if (o.default_generation)
        dirs.push_back(o.outroot + ZARN_DIR_OPTS);
    return dirs;
}

// A stale mmap dump beside a new plain file would be preferred by the loader when it is not
// older; remove it when no new one is written.
void drop_stale(const std::string &path, PackReport *report)
{
    if (unlink(path.c_str()) == 0) {
        if (report)
            report->removed.push_back(path);
        return;
    }
    if (errno != ENOENT)
        throw std::runtime_error("cannot remove the stale " + path + ": " + strerror(errno));
}

// Each item of `whitelists:` is one file: the server-wide whitelist, or with `application:`
// that application's whitelist. Returns each file's path and bytes, checked.
std::vector<std::pair<std::string, std::string>> whitelist_files(const YAML::Node &root, const PackOptions &o)
{
    YAML::Node wl = root["whitelists"];
    expect_seq(wl, "whitelists");
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> seen;
    for (const YAML::Node &item : wl) {
        expect_map(item, "a whitelist");
        std::string path = o.outroot + ZARN_PATH_RULES_WHITELIST;
        if (YAML::Node app = item["application"]) {
            std::string name = get_text(app, "whitelist application");
            // The name becomes part of a file name in the applications directory.
            if (name.find('/') != std::string::npos)
                fail_at(app, "whitelist application \"" + name + "\" must not contain \"/\"");
            path = o.outroot + ZARN_DIR_APPLICATIONS + name + "_rules_whitelist";
        }
        if (!seen.insert(path).second)
            fail_at(item, "a second whitelist for the same file " + path);
        out.emplace_back(path, pd::build_rules_whitelist(pd::parse_rules_whitelist(item)));
    }
    return out;
}

// The files zarn-pack writes are read by PHP workers of other users: fixed modes, whatever
// the umask of the shell that ran it. The umask is the caller's again afterwards.
struct UmaskScope {
    mode_t old = umask(022);
    ~UmaskScope() { umask(old); }
};

struct GuardScope {
    explicit GuardScope(const std::string &root) { set_guarded_root(root); }
    ~GuardScope() { set_guarded_root(""); }
};

// Names in dir (regular files and symlinks only), or nothing when it is missing.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    check_no_symlink(dir);
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        if (lstat((dir + name).c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_mark_name(const std::string &name)
{
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool exists_no_follow(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Every file in the root that some pack could have written: the places the library reads.
std::vector<std::string> pack_files_present(const PackOptions &o, bool marks_inside)
{
    std::vector<std::string> out;
    auto add_if = [&](const std::string &path) {
        check_no_symlink(path.substr(0, path.rfind('/')));
        if (exists_no_follow(path))
            out.push_back(path);
    };
    for (const char *dir : {ZARN_DIR_OPTS, ZARN_DIR_VERSIONED})
        for (const char *name : {".rules", ".rulesdump", ".rules.v2"})
            add_if(o.outroot + dir + name);
    add_if(o.outroot + ZARN_PATH_RULES_WHITELIST);
    for (const std::string &name : files_in(o.outroot + ZARN_DIR_APPLICATIONS))
        if (ends_with(name, "_rules_whitelist"))
            out.push_back(o.outroot + ZARN_DIR_APPLICATIONS + name);
    for (const std::string &name : files_in(o.outroot + ZARN_DIR_SCRIPT_RULES))
        if (name == ZARN_SCRIPT_INDEX_DUMP || name == ZARN_SCRIPT_INDEX_MMAP || ends_with(name, ZARN_SCRIPT_RULES_DUMP_EXT) ||
            ends_with(name, ZARN_SCRIPT_RULES_MMAP_EXT))
            out.push_back(o.outroot + ZARN_DIR_SCRIPT_RULES + name);
    if (marks_inside)
        for (const std::string &name : files_in(o.marks_dir + "/"))
            if (is_mark_name(name))
                out.push_back(o.marks_dir + "/" + name);
    add_if(o.outroot + ZARN_PATH_PD_COMBINED_LIST);
    add_if(o.outroot + ZARN_PATH_PD_COMBINED_COMPILED);
    return out;
}

// The lock file readers of the plain rules file take their shared lock on. It is created
// when missing and never replaced: a reader holding a lock on the old inode would otherwise
// not exclude a writer locking the new one.
void ensure_lock_file(const std::string &path)
{
    check_no_symlink(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create the lock file " + path + ": " + strerror(errno));
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular)
        throw std::runtime_error("the lock file " + path + " is not a regular file");
}

// Names of the `functions:` list that PHP does not have as far as zarn-pack knows: they pack,
// but the extension can never hook them.
void warn_unknown_functions(const YAML::Node &root, PackReport *report)
{
    YAML::Node list = root["functions"];
    if (!report || !list || !list.IsSequence())
        return;
    for (const YAML::Node &item : list) {
        YAML::Node name = item["name"];
        std::string text = function_key(name, name.as<std::string>());
        bool method = text.find("::") != std::string::npos;
        if (!is_known_php_function(text))
            report->warnings.push_back(where(name) + "function \"" + text + "\" is not a " +
                                       (method ? "method of an internal PHP class" : "PHP function") +
                                       " zarn-pack knows of: PHP cannot call it, so it is never hooked (a misspelt name?)");
    }
}

// Read as the parsers read it (log, block or a number in any base); a value a parser would
// refuse (in a section this build does not read) is not log-only.
bool is_log_only(const YAML::Node &rule)
{
    YAML::Node a = rule["action"];
    try {
        return a && get_action(a, "action", INT64_MIN, INT64_MAX) == ZARN_ACTION_LOG_ONLY;
    } catch (const std::exception &) {
        return false;
    }
}

// The rules of a group, and the candidates of a pd record, are tried in order and the first
// that fits decides the call, a log-only one too: a blocking rule listed after a log-only
// one that judges the same calls never blocks what both match. Said for the pairs that
// plainly judge the same calls: the same subject letter or a shared function in a group of
// the rules file, the same group in a pd record. Costs nothing for a source without actions.
void warn_shadowing_log_rules(const PackSource &src, PackReport *report)
{
    const YAML::Node &root = src.root;
    if (!report || (src.text.find("action") == std::string::npos && !src.text.empty()))
        return;
    struct Brief {
        bool log_only = false;
        std::string letter, place;
        std::set<std::string> functions;
    };
    std::map<std::string, Brief> by_id;
    auto take = [&](const YAML::Node &r) {
        if (!r.IsMap() || !r["id"] || !r["id"].IsScalar())
            return;
        Brief b;
        b.log_only = is_log_only(r);
        YAML::Node f = r["subject"] && r["subject"].IsMap() ? r["subject"]["first"] : YAML::Node();
        if (f && f.IsScalar())
            b.letter = f.Scalar();
        if (r["functions"] && r["functions"].IsSequence())
            for (const YAML::Node &n : r["functions"])
                if (n.IsScalar())
                    b.functions.insert(n.Scalar());
        b.place = where(r["id"]);
        by_id[r["id"].Scalar()] = std::move(b);
    };
    if (!src.rule_items.empty()) {
        for (size_t i = 0; i < src.rule_items.size(); ++i) {
            LineShift shift(src.rule_items[i].line);
            take(rule_item(src, i));
        }
    } else if (root["rules"] && root["rules"].IsSequence()) {
        for (const YAML::Node &r : root["rules"])
            take(r);
    }
    YAML::Node groups = root["groups"];
    if (groups && groups.IsSequence()) {
        for (const YAML::Node &g : groups) {
            if (!g.IsMap() || !g["rules"] || !g["rules"].IsSequence())
                continue;
            std::vector<std::pair<std::string, const Brief *>> list;
            for (const YAML::Node &id : g["rules"])
                if (id.IsScalar() && by_id.count(id.Scalar()))
                    list.emplace_back(id.Scalar(), &by_id[id.Scalar()]);
            for (size_t i = 0; i < list.size(); ++i) {
                const Brief &a = *list[i].second;
                if (!a.log_only)
                    continue;
                for (size_t j = i + 1; j < list.size(); ++j) {
                    const Brief &b = *list[j].second;
                    if (b.log_only)
                        continue;
                    bool shared = std::any_of(a.functions.begin(), a.functions.end(),
                                              [&](const std::string &f) { return b.functions.count(f) > 0; });
                    if ((!a.letter.empty() && a.letter == b.letter) || shared)
                        report->warnings.push_back(a.place + "rule " + list[i].first +
                                                   " is log-only and listed before rule " + list[j].first +
                                                   " in its group: a call both match is logged and runs; list " +
                                                   list[i].first + " after " + list[j].first + " for it to block");
                }
            }
        }
    }
    YAML::Node records = root["pd_database"] ? root["pd_database"]["records"] : YAML::Node();
    if (!records || !records.IsMap())
        return;
    for (const auto &rec : records) {
        YAML::Node cands = rec.second.IsMap() ? rec.second["candidates"] : YAML::Node();
        if (!cands || !cands.IsSequence())
            continue;
        std::vector<YAML::Node> list(cands.begin(), cands.end());
        for (size_t i = 0; i < list.size(); ++i) {
            if (!list[i].IsMap() || !is_log_only(list[i]) || !list[i]["group"])
                continue;
            for (size_t j = i + 1; j < list.size(); ++j)
                if (list[j].IsMap() && !is_log_only(list[j]) && list[j]["group"] && list[j]["id"] && list[i]["id"] &&
                    list[j]["group"].Scalar() == list[i]["group"].Scalar())
                    report->warnings.push_back(where(list[i]["id"]) + "candidate " + list[i]["id"].Scalar() + " of " +
                                               rec.first.Scalar() + " is log-only and listed before candidate " +
                                               list[j]["id"].Scalar() + " of its group: a call both fit is logged and runs");
        }
    }
}

}  // namespace

// src.root is the document; with src.rule_items, the rule list is read item by item. When
// owned is set, the document is let go once every section is parsed, before the compilations
// and the region builds, whose memory then reuses it.
static void write_pack_from(PackSource &src, bool owned, const PackOptions &opts, PackReport *report)
{
    UmaskScope umask_scope;
    const YAML::Node &root = src.root;
    PackOptions o = opts;
    while (o.outroot.size() > 1 && o.outroot.back() == '/')
        o.outroot.pop_back();
    if (o.outroot == "/")
        o.outroot.clear();
    if (o.marks_dir.empty())
        o.marks_dir = o.outroot + "/marks";
    if (!root.IsMap())
        fail_at(root, "the pack source must be a mapping of sections");
    // A misspelt section would otherwise drop everything in it without a word. Sections named
    // x-... are the author's own (shared pattern texts for YAML anchors) and are not read.
    check_keys(root, "pack source",
               {"signature", "functions", "letters", "marked_functions", "domains", "targets", "param_patterns", "rules",
                "groups", "false_positives", "script_rules", "pd_database", "whitelists", "marks", "exclusions"},
               true);

    std::vector<Function> functions = parse_functions(root);
    warn_unknown_functions(root, report);
    const bool has[kPackKindCount] = {
        has_rule_set(root), (bool)root["script_rules"], (bool)root["pd_database"],
        (bool)root["whitelists"],   (bool)root["marks"],        (bool)root["exclusions"],
    };
    std::set<std::string> kinds;
    for (int i = 0; i < kPackKindCount; i++) {
        bool wanted = o.only.empty() ? has[i] : o.only.count(kPackKinds[i]) > 0;
        // An empty rule set is valid: --only rules without rule sections writes one.
        if (wanted && !has[i] && std::string(kPackKinds[i]) != "rules")
            throw SourceError(std::string("the source has no section for ") + kPackKinds[i]);
        if (wanted)
            kinds.insert(kPackKinds[i]);
    }

    // The mmap dumps written in this run get distinct addresses, so that a process can map
    // the rules file and the script rule files at the same time.
    MmapPlaces places;

    // Parse and build everything before writing anything, so that a bad source leaves no
    // files: the pd database's Hyperscan and confirm patterns only compile when it is built.
    RuleSetDef rule_set;
    if (kinds.count("rules"))
        rule_set = parse_rule_set(root, functions, &src);
    ScriptRulesDef script_rules;
    if (kinds.count("script-rules"))
        script_rules = parse_script_rules(root);
    std::optional<pd::PdModel> pd_model;
    if (kinds.count("pd"))
        pd_model = pd::parse_pd_database(root, functions);
    std::vector<std::pair<std::string, std::string>> whitelists;
    if (kinds.count("whitelists"))
        whitelists = whitelist_files(root, o);
    std::vector<std::string> marks;
    if (kinds.count("marks"))
        marks = pd::parse_danger_marks(root);
    std::string exclusions;
    if (kinds.count("exclusions"))
        exclusions = pd::build_exclusion_list(pd::parse_exclusion_list(root));
    warn_shadowing_log_rules(src, report);
    if (owned) {
        src = PackSource();
        trim_free_memory();
    }
    std::string pd_bytes;
    if (pd_model) {
        pd_bytes = pd::build_pd_database(*pd_model, nullptr, o.jobs, o.split_above);
        pd_model.reset();
    }

    GuardScope guard(o.outroot);
    // A marks directory given outside the root belongs to someone else: written to, never
    // cleaned.
    std::string root_prefix = o.outroot.empty() ? std::string() : o.outroot + "/";
    bool marks_inside = !o.outroot.empty() && o.marks_dir.compare(0, root_prefix.size(), root_prefix) == 0;
    if (marks_inside)
        check_no_symlink(o.marks_dir);
    if (o.complete_root) {
        make_dirs(o.outroot + ZARN_DIR_OPTS);
        ensure_lock_file(o.outroot + ZARN_PATH_LOCK_FILE);
    }

    // What this run writes, for the clean-up at the end.
    std::set<std::string> written;
    for (const std::string &dir : generation_dirs(o)) {
        if (kinds.count("rules")) {
            written.insert(dir + ".rules");
            if (o.mmap)
                written.insert(dir + ".rulesdump");
        }
        if (kinds.count("pd"))
            written.insert(dir + ".rules.v2");
    }
    if (kinds.count("script-rules")) {
        std::string dir = o.outroot + ZARN_DIR_SCRIPT_RULES;
        for (const auto &set : script_rules.sets) {
            written.insert(dir + set.first + ZARN_SCRIPT_RULES_DUMP_EXT);
            if (o.mmap)
                written.insert(dir + set.first + ZARN_SCRIPT_RULES_MMAP_EXT);
        }
        written.insert(dir + ZARN_SCRIPT_INDEX_DUMP);
        if (o.mmap)
            written.insert(dir + ZARN_SCRIPT_INDEX_MMAP);
    }
    for (const auto &wl : whitelists)
        written.insert(wl.first);
    {
        std::string marks_dir = o.marks_dir;
        while (marks_dir.size() > 1 && marks_dir.back() == '/')
            marks_dir.pop_back();
        for (const std::string &p : marks)
            written.insert(marks_dir + "/" + pd::danger_mark_name(p));
    }
    if (kinds.count("exclusions")) {
        written.insert(o.outroot + ZARN_PATH_PD_COMBINED_LIST);
        // The compiled pattern is the filter compiler's, made from this list: it stays for
        // the compiler to replace.
        written.insert(o.outroot + ZARN_PATH_PD_COMBINED_COMPILED);
    }

    if (kinds.count("rules")) {
        for (const std::string &dir : generation_dirs(o)) {
            make_dirs(dir);
            std::string mmap_path = dir + ".rulesdump";
            if (!o.mmap)
                drop_stale(mmap_path, report);
            write_rules_file(rule_set, dir + ".rules", o.mmap ? mmap_path : "");
        }
    }
    if (kinds.count("script-rules")) {
        std::string dir = o.outroot + ZARN_DIR_SCRIPT_RULES;
        make_dirs(dir);
        if (!o.mmap) {
            drop_stale(dir + "autorules.slistdump", report);
            for (const auto &set : script_rules.sets)
                drop_stale(dir + set.first + ".sruledump", report);
        }
        write_script_rules(script_rules, dir, o.mmap);
    }
    // write_file_atomic makes the directories these go to.
    if (kinds.count("pd")) {
        for (const std::string &dir : generation_dirs(o))
            write_file_atomic(dir + ".rules.v2", pd_bytes);
    }
    for (const auto &wl : whitelists)
        write_file_atomic(wl.first, wl.second);
    if (kinds.count("marks")) {
        // An empty list still leaves the directory in place for the library to open.
        make_dirs(o.marks_dir);
        pd::write_danger_mark_files(marks, o.marks_dir);
    }
    if (kinds.count("exclusions"))
        write_file_atomic(o.outroot + ZARN_PATH_PD_COMBINED_LIST, exclusions);

    // Last, once everything new is in place: what an earlier pack left and this one did not
    // write.
    if (!o.complete_root)
        return;
    for (const std::string &path : pack_files_present(o, marks_inside)) {
        if (written.count(path))
            continue;
        if (o.keep_old) {
            if (report)
                report->kept.push_back(path);
            continue;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error("cannot remove " + path + " (left from an earlier pack): " + strerror(errno));
        if (report)
            report->removed.push_back(path);
    }
}

std::set<std::string> sections_read(const std::set<std::string> &kinds)
{
    std::set<std::string> out = {"functions"};
    for (const std::string &k : kinds) {
        if (k == "rules")
            out.insert({"signature", "letters", "marked_functions", "domains", "targets", "param_patterns", "rules",
                        "groups", "false_positives"});
        else if (k == "script-rules")
            out.insert("script_rules");
        else if (k == "pd")
            out.insert("pd_database");
        else
            out.insert(k);
    }
    return out;
}

void write_pack(const YAML::Node &root, const PackOptions &opts, PackReport *report)
{
    PackSource src;
    src.root = root;
    write_pack_from(src, false, opts, report);
}

void write_pack(PackSource &&src, const PackOptions &opts, PackReport *report)
{
    PackSource own = std::move(src);
    write_pack_from(own, true, opts, report);
}

}  // namespace packer
