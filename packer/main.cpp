// zarn-pack: builds the data files of the protection library from a rule pack source.
//
//   zarn-pack [options] SOURCE.yaml OUTROOT
//
// Every file is written at its fixed path under OUTROOT (OUTROOT + "/usr/share/zarn-php-opts/
// ..."), so that OUTROOT can be handed to zarn_set_root. Errors in the source are reported as
// "zarn-pack: SOURCE:LINE:COLUMN: message" and end the run with status 1; bad usage ends it
// with status 2.
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "pack_source.h"
#include "rules/rules_file.h"
#include "rules/rules_source.h"
#include "source_util.h"

namespace {

const char kUsage[] =
    "usage: zarn-pack [options] SOURCE.yaml OUTROOT\n"
    "Writes the files described by SOURCE.yaml at their fixed paths under OUTROOT.\n"
    "  --only KINDS        write only these kinds (comma-separated): rules, script-rules,\n"
    "                      pd, whitelists, marks, exclusions; default: every kind the source has\n"
    "  --generation G      where the rules file and the pd database go: default\n"
    "                      (" ZARN_DIR_OPTS "), versioned (" ZARN_DIR_SIGS "PA_RULES_VERSION/) or both\n"
    "  --no-mmap           write only the plain dumps, not the mmap dumps beside them\n"
    "  --marks-dir DIR     the danger marks directory (default OUTROOT/marks)\n";

const char *const kKinds[] = {"rules", "script-rules", "pd", "whitelists", "marks", "exclusions"};

struct Options {
    std::set<std::string> only;
    bool def_gen = true, versioned_gen = false;
    bool mmap = true;
    std::string marks_dir;
    std::string source, outroot;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Options parse_args(int argc, char **argv)
{
    Options o;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(a + " needs a value");
            return argv[++i];
        };
        if (a == "--only") {
            std::stringstream ss(value());
            std::string k;
            while (std::getline(ss, k, ',')) {
                bool known = false;
                for (const char *kind : kKinds)
                    known |= k == kind;
                if (!known)
                    throw UsageError("unknown kind \"" + k + "\"");
                o.only.insert(k);
            }
            if (o.only.empty())
                throw UsageError("--only needs at least one kind");
        } else if (a == "--generation") {
            std::string g = value();
            if (g == "default")
                o.def_gen = true, o.versioned_gen = false;
            else if (g == "versioned")
                o.def_gen = false, o.versioned_gen = true;
            else if (g == "both")
                o.def_gen = true, o.versioned_gen = true;
            else
                throw UsageError("--generation must be default, versioned or both");
        } else if (a == "--no-mmap") {
            o.mmap = false;
        } else if (a == "--marks-dir") {
            o.marks_dir = value();
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option " + a);
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() != 2)
        throw UsageError("expected SOURCE.yaml and OUTROOT");
    o.source = pos[0];
    o.outroot = pos[1];
    while (o.outroot.size() > 1 && o.outroot.back() == '/')
        o.outroot.pop_back();
    if (o.outroot == "/")
        o.outroot.clear();  // writing into the live system directories
    if (o.marks_dir.empty())
        o.marks_dir = o.outroot + "/marks";
    return o;
}

void make_dirs(const std::string &path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/')
        cur = "";
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += (cur.empty() && path[0] != '/') ? part : "/" + part;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + cur + ": " + strerror(errno));
    }
}

std::string dir_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

// The rules file and pd database directories of the chosen generations.
std::vector<std::string> generation_dirs(const Options &o)
{
    std::vector<std::string> dirs;
    if (o.versioned_gen)
        dirs.push_back(o.outroot + ZARN_DIR_SIGS "PA_RULES_VERSION/");
    if (o.def_gen)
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
// that application's whitelist.
void write_whitelists(const YAML::Node &root, const Options &o)
{
    YAML::Node wl = root["whitelists"];
    packer::expect_seq(wl, "whitelists");
    std::set<std::string> written;
    for (const YAML::Node &item : wl) {
        packer::expect_map(item, "a whitelist");
        std::string path = o.outroot + ZARN_PATH_RULES_WHITELIST;
        if (YAML::Node app = item["application"]) {
            std::string name = packer::get_text(app, "whitelist application");
            // The name becomes part of a file name in the applications directory.
            if (name.find('/') != std::string::npos)
                packer::fail_at(app, "whitelist application \"" + name + "\" must not contain \"/\"");
            path = o.outroot + ZARN_DIR_APPLICATIONS + name + "_rules_whitelist";
        }
        if (!written.insert(path).second)
            packer::fail_at(item, "a second whitelist for the same file " + path);
        make_dirs(dir_of(path));
        packer::write_rules_whitelist(item, path);
    }
}

int run(const Options &o)
{
    YAML::Node root = YAML::LoadFile(o.source);
    if (!root.IsMap())
        packer::fail_at(root, "the pack source must be a mapping of sections");

    std::vector<packer::Function> functions = packer::parse_functions(root);
    bool has[6] = {
        packer::has_rule_set(root), (bool)root["script_rules"], (bool)root["pd_database"],
        (bool)root["whitelists"],   (bool)root["marks"],        (bool)root["exclusions"],
    };
    std::set<std::string> kinds;
    for (int i = 0; i < 6; i++) {
        bool wanted = o.only.empty() ? has[i] : o.only.count(kKinds[i]) > 0;
        if (wanted && !has[i] && !(i == 0))
            throw packer::SourceError(std::string("the source has no section for ") + kKinds[i]);
        if (wanted)
            kinds.insert(kKinds[i]);
    }

    // Parse everything before writing anything, so that a bad source leaves no files.
    packer::RuleSetSpec rule_set;
    if (kinds.count("rules"))
        rule_set = packer::parse_rule_set(root, functions);
    packer::ScriptRulesSpec script_rules;
    if (kinds.count("script-rules"))
        script_rules = packer::parse_script_rules(root);

    if (kinds.count("rules")) {
        for (const std::string &dir : generation_dirs(o)) {
            make_dirs(dir);
            std::string mmap_path = dir + ".rulesdump";
            if (!o.mmap)
                drop_stale(mmap_path);
            packer::write_rules_file(rule_set, dir + ".rules", o.mmap ? mmap_path : "");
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
        packer::write_script_rules(script_rules, dir, o.mmap);
    }
    if (kinds.count("pd")) {
        for (const std::string &dir : generation_dirs(o)) {
            make_dirs(dir);
            packer::write_pd_database(root, functions, dir + ".rules.v2");
        }
    }
    if (kinds.count("whitelists"))
        write_whitelists(root, o);
    if (kinds.count("marks")) {
        make_dirs(o.marks_dir);
        packer::write_danger_marks(root, o.marks_dir);
    }
    if (kinds.count("exclusions")) {
        std::string path = o.outroot + ZARN_PATH_PD_COMBINED_LIST;
        make_dirs(dir_of(path));
        packer::write_exclusion_list(root, path);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    try {
        o = parse_args(argc, argv);
    } catch (const UsageError &e) {
        fprintf(stderr, "zarn-pack: %s\n%s", e.what(), kUsage);
        return 2;
    }
    try {
        return run(o);
    } catch (const packer::SourceError &e) {
        // Messages with a place begin "LINE:COLUMN: ".
        bool placed = isdigit((unsigned char)e.what()[0]);
        fprintf(stderr, "zarn-pack: %s:%s%s\n", o.source.c_str(), placed ? "" : " ", e.what());
    } catch (const YAML::BadFile &) {
        fprintf(stderr, "zarn-pack: %s: cannot read the source\n", o.source.c_str());
    } catch (const YAML::Exception &e) {
        // Syntax errors and conversions yaml-cpp refuses carry their own place.
        if (e.mark.is_null())
            fprintf(stderr, "zarn-pack: %s: %s\n", o.source.c_str(), e.msg.c_str());
        else
            fprintf(stderr, "zarn-pack: %s:%d:%d: %s\n", o.source.c_str(), e.mark.line + 1, e.mark.column + 1,
                    e.msg.c_str());
    } catch (const std::exception &e) {
        fprintf(stderr, "zarn-pack: %s\n", e.what());
    }
    return 1;
}
