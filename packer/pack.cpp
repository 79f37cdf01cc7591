// Writing every file kind of a pack source at its fixed path under an output root.
#include "pack.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
#include "rules/region_builder.h"
#include "rules/rules_file.h"
#include "rules/rules_source.h"
#include "source_load.h"
#include "source_util.h"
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
void drop_stale(const std::string &path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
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

}  // namespace

// src.root is the document; with src.rule_items, the rule list is read item by item. When
// owned is set, the document is let go once every section is parsed, before the compilations
// and the region builds, whose memory then reuses it.
static void write_pack_from(PackSource &src, bool owned, const PackOptions &opts)
{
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
    // A misspelt section would otherwise drop everything in it without a word.
    check_keys(root, "pack source",
               {"signature", "functions", "letters", "marked_functions", "domains", "targets", "param_patterns", "rules",
                "groups", "false_positives", "script_rules", "pd_database", "whitelists", "marks", "exclusions"});

    std::vector<Function> functions = parse_functions(root);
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
    if (owned) {
        src = PackSource();
        malloc_trim(0);
    }
    std::string pd_bytes;
    if (pd_model) {
        pd_bytes = pd::build_pd_database(*pd_model, nullptr, o.jobs, o.split_above);
        pd_model.reset();
    }

    if (kinds.count("rules")) {
        for (const std::string &dir : generation_dirs(o)) {
            make_dirs(dir);
            std::string mmap_path = dir + ".rulesdump";
            if (!o.mmap)
                drop_stale(mmap_path);
            write_rules_file(rule_set, dir + ".rules", o.mmap ? mmap_path : "");
        }
    }
    if (kinds.count("script-rules")) {
        std::string dir = o.outroot + ZARN_DIR_SCRIPT_RULES;
        make_dirs(dir);
        if (!o.mmap) {
            drop_stale(dir + "autorules.slistdump");
            for (const auto &set : script_rules.sets)
                drop_stale(dir + set.first + ".sruledump");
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

void write_pack(const YAML::Node &root, const PackOptions &opts)
{
    PackSource src;
    src.root = root;
    write_pack_from(src, false, opts);
}

void write_pack(PackSource &&src, const PackOptions &opts)
{
    PackSource own = std::move(src);
    write_pack_from(own, true, opts);
}

}  // namespace packer
