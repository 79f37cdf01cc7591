// Reads the `pd_database:` section of a pack source into a PdModel.
#include "pd/pd_database.h"

#include "source_util.h"

#include "core/detect/transform.h"

#include <hs/hs.h>
#include <pcre.h>

#include <map>
#include <set>

namespace packer::pd {

namespace {

// Turns the `pd_database:` YAML section into a PdModel, replacing names with bit numbers and
// indexes, and stops at the first error, reported at the offending node. parse_pd_database drives
// one Parser, whose name maps must be filled in the order bits, groups, databases before anything
// refers to them. The optional request_init record and the records of the functions list then go
// through the same parse_record_body. A last pass rejects databases that nothing referred to, so
// it has to follow all the lookups. write_pd_database hands the finished model to the file writer.
struct NamedValue {
    const char *name;
    uint64_t value;
};

// Bits of word 0 whose meaning rule matching fixes.
const NamedValue kFixedBits[] = {
    {"active", 1},              // 0x2: cleared when a suppression entry fires
    {"data_scan", 2},           // 0x4, 0x8, 0x10: copied from the record's flags
    {"params_scan", 3},
    {"script_scan", 4},
    {"arg_excluded", 7},        // 0x80: a parameter matched the exclude database
    {"arg_not_excluded", 8},    // 0x100: cleared by that match
    {"script_not_excluded", 9}, // 0x200: cleared when the script name matches the exclude database
    {"domain_listed", 10},      // 0x400: a parameter's domain matched the domain database
    {"mail_port", 11},          // 0x800: the mail heuristic holds
    {"not_read_only", 12},      // 0x1000: cleared when fopen opens for reading only
    {"danger_file", 13},        // 0x2000: a parameter names a file with a danger mark
    {"danger_or_excluded", 14}, // 0x4000: danger_file, or the exclude list matched
};
// Bits declared by the source are numbered from here, above the highest fixed bit (14). A lower
// number missing from kFixedBits, such as 5, can be reached only by writing the number itself.
constexpr uint32_t kFirstNamedBit = 16;
// Highest bit number a source may write. With W = PD_MAX_BIT_WORDS the range is 0 to W * 64 - 1,
// and (kMaxBit + 1) / 64 gives W back as the upper limit of 'bit_words'.
constexpr uint32_t kMaxBit = PD_MAX_BIT_WORDS * 64 - 1;

// Used in both directions: request_init turns its flag names into bits with it, and
// parse_record_body searches it by value to name the flag a database key lacks. A flag tied to a
// key in kDbKeys therefore needs an entry here, or that message shows an empty name.
const NamedValue kRecordFlags[] = {
    {"capture_params", PD_FLAG_CAPTURE_PARAMS},
    {"data", PD_FLAG_DATA},
    {"params", PD_FLAG_PARAMS},
    {"script", PD_FLAG_SCRIPT},
    {"param0", PD_FLAG_PARAM0},
    {"param1", PD_FLAG_PARAM1},
    {"exclude_args", PD_FLAG_EXCLUDE_ARGS},
    {"exclude_args_alt", PD_FLAG_EXCLUDE_ARGS2},
    {"exclude_script", PD_FLAG_EXCLUDE_SCRIPT},
    {"domains", PD_FLAG_DOMAINS},
    {"mail", PD_FLAG_MAIL},
    {"read_only_open", PD_FLAG_READ_ONLY_OPEN},
    {"danger_file", PD_FLAG_DANGER_FILE},
    {"exclude_list", PD_FLAG_EXCLUDE_LIST},
};

const NamedValue kHsFlags[] = {
    {"caseless", HS_FLAG_CASELESS},       {"dotall", HS_FLAG_DOTALL},
    {"multiline", HS_FLAG_MULTILINE},     {"singlematch", HS_FLAG_SINGLEMATCH},
    {"allowempty", HS_FLAG_ALLOWEMPTY},   {"utf8", HS_FLAG_UTF8},
    {"ucp", HS_FLAG_UCP},                 {"prefilter", HS_FLAG_PREFILTER},
    {"som_leftmost", HS_FLAG_SOM_LEFTMOST},
};

const NamedValue kPcreOptions[] = {
    {"caseless", PCRE_CASELESS},   {"multiline", PCRE_MULTILINE},
    {"dotall", PCRE_DOTALL},       {"extended", PCRE_EXTENDED},
    {"ungreedy", PCRE_UNGREEDY},   {"utf8", PCRE_UTF8},
    {"dollar_endonly", PCRE_DOLLAR_ENDONLY}, {"no_auto_capture", PCRE_NO_AUTO_CAPTURE},
};

// Taking the array by reference lets N be deduced, so the range loop covers the whole table and a
// new entry shows up in the error messages without further change.
template <size_t N>
std::string names_of(const NamedValue (&table)[N])
{
    std::string s;
    for (const NamedValue &nv : table)
        s += std::string(s.empty() ? "" : ", ") + nv.name;
    return s;
}

// A list of names from table, or one number.
template <size_t N>
uint64_t get_flag_set(const YAML::Node &node, const std::string &what, const NamedValue (&table)[N])
{
    // A scalar is always read as a number and never looked up in the table, so even a single name
    // has to be written as a one-element list: [caseless], not caseless.
    if (node.IsScalar())
        return (uint64_t)get_int(node, what, 0, INT64_MAX);
    expect_seq(node, what);
    uint64_t v = 0;
    for (size_t i = 0; i < node.size(); ++i) {
        std::string name = get_text(node[i], what);
        bool found = false;
        for (const NamedValue &nv : table) {
            if (name == nv.name) {
                // Values are ORed together, so order and repetition do not matter, and an empty
                // list gives 0. This needs tables that hold masks. kFixedBits holds bit numbers
                // and must not be passed here.
                v |= nv.value;
                found = true;
            }
        }
        if (!found)
            fail_at(node[i], what + ": unknown name '" + name + "' (known: " + names_of(table) + ")");
    }
    return v;
}

// State shared by the parse steps. An index in databases, database_nodes, database_used,
// database_scanned and model.databases means the same database, so entries must be added to them
// in step.
struct Parser {
    std::map<std::string, uint32_t> bits;
    // Maps a group name to its position in model.groups, not to the group's 'id'. Candidates store
    // this position.
    std::map<std::string, size_t> groups;
    std::map<std::string, size_t> databases;
    // The pattern lists as written in the source, kept so that checks made after parse_databases
    // can still point at the right place and see which keys were given.
    std::vector<YAML::Node> database_nodes;
    std::vector<bool> database_used;
    std::vector<bool> database_scanned;  // by a record, so its patterns need bits
    PdModel model;

    // Resolves a bit written as a number or a name. The first character decides: "12" is read as a
    // number up to kMaxBit, "domain_listed" is looked up and gives 10. The two cannot clash
    // because parse_bits refuses names that start with a digit. Named bits resolve only after
    // parse_bits has run.
    uint32_t bit(const YAML::Node &node, const std::string &what)
    {
        if (!node.IsScalar())
            fail_at(node, what + ": expected a bit name or number");
        const std::string &s = node.Scalar();
        if (!s.empty() && (s[0] >= '0' && s[0] <= '9'))
            return (uint32_t)get_int(node, what, 0, kMaxBit);
        auto it = bits.find(s);
        if (it == bits.end())
            fail_at(node, what + ": unknown bit '" + s + "' (fixed: " + names_of(kFixedBits) +
                               "; others are declared under pd_database.bits)");
        return it->second;
    }

    // A missing or null node gives an empty list, so callers can pass optional keys straight in.
    // Order and duplicates are kept as written.
    std::vector<uint32_t> bit_list(const YAML::Node &node, const std::string &what)
    {
        std::vector<uint32_t> out;
        if (!node || node.IsNull())
            return out;
        expect_seq(node, what);
        for (size_t i = 0; i < node.size(); ++i)
            out.push_back(bit(node[i], what));
        return out;
    }

    void parse_bits(const YAML::Node &node)
    {
        // The fixed names go in first, even when the source declares no bits. That makes them
        // usable everywhere and makes the emplace below refuse a declaration that reuses one.
        for (const NamedValue &nv : kFixedBits)
            bits[nv.name] = (uint32_t)nv.value;
        if (!node || node.IsNull())
            return;
        expect_seq(node, "pd_database bits");
        uint32_t next = kFirstNamedBit;
        for (size_t i = 0; i < node.size(); ++i) {
            std::string name = get_text(node[i], "pd_database bits");
            if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
                fail_at(node[i], "pd_database bits: a bit name must not start with a digit");
            // The number comes from the position in the list: the first name gets 16, the third
            // 18. Inserting a name in the middle shifts the later ones, so places that refer to
            // those bits by number instead of name would then mean other bits.
            if (!bits.emplace(name, next++).second)
                fail_at(node[i], "pd_database bits: bit '" + name + "' is already defined");
        }
    }

    void parse_groups(const YAML::Node &node)
    {
        if (!node || node.IsNull())
            return;
        expect_map(node, "pd_database groups");
        for (const auto &kv : node) {
            std::string name = get_text(kv.first, "pd_database groups");
            std::string what = "group '" + name + "'";
            check_keys(kv.second, what, {"id", "always"});
            if (!kv.second["id"])
                fail_at(kv.second, what + ": 'id' is required");
            PdGroup g;
            g.id = (uint32_t)get_int(kv.second["id"], what + " id", 0, 0xFFFFFFFFll);
            if (kv.second["always"])
                g.always = get_bool(kv.second["always"], what + " always") ? 1 : 0;
            // The size before push_back is the index the new group is about to get, so the emplace
            // has to stay ahead of the push. The same pattern is used for databases.
            if (!groups.emplace(name, model.groups.size()).second)
                fail_at(kv.first, what + ": defined twice");
            model.groups.push_back(g);
        }
    }

    // Runs after parse_bits, because a pattern's 'bit' may be a name. It only reads the patterns;
    // whether each one needs a bit depends on who uses the database, which database() finds out
    // later.
    void parse_databases(const YAML::Node &node)
    {
        if (!node || node.IsNull())
            return;
        expect_map(node, "pd_database databases");
        for (const auto &kv : node) {
            HsDatabase db;
            db.name = get_text(kv.first, "pd_database databases");
            std::string what = "database '" + db.name + "'";
            if (!databases.emplace(db.name, model.databases.size()).second)
                fail_at(kv.first, what + ": defined twice");
            expect_seq(kv.second, what);
            if (kv.second.size() == 0)
                fail_at(kv.second, what + ": has no patterns");
            for (size_t i = 0; i < kv.second.size(); ++i) {
                const YAML::Node &pn = kv.second[i];
                std::string pw = what + " pattern " + std::to_string(i + 1);
                check_keys(pn, pw, {"match", "flags", "bit", "confirm", "confirm_options", "study"});
                HsPattern p;
                if (!pn["match"])
                    fail_at(pn, pw + ": 'match' (a Hyperscan expression) is required");
                p.expression = get_text(pn["match"], pw + " match");
                if (pn["flags"])
                    p.hs_flags = (unsigned)get_flag_set(pn["flags"], pw + " flags", kHsFlags);
                if (pn["bit"])
                    p.bit = bit(pn["bit"], pw + " bit");
                if (pn["confirm"])
                    p.confirm = get_text(pn["confirm"], pw + " confirm");
                // 'confirm' is read before this check, since confirm_options and 'study' only make
                // sense for a confirming PCRE expression and are refused without one.
                if (pn["confirm_options"]) {
                    if (!p.confirm)
                        fail_at(pn["confirm_options"], pw + ": 'confirm_options' without 'confirm'");
                    p.confirm_options = (int)get_flag_set(pn["confirm_options"], pw + " confirm_options", kPcreOptions);
                }
                if (pn["study"]) {
                    if (!p.confirm)
                        fail_at(pn["study"], pw + ": 'study' without 'confirm'");
                    p.study = get_bool(pn["study"], pw + " study");
                }
                // Keeps the position and description with the pattern itself, because the model
                // does not carry the YAML nodes.
                p.where = where(pn) + pw;
                db.patterns.push_back(std::move(p));
            }
            database_nodes.push_back(kv.second);
            model.databases.push_back(std::move(db));
        }
        // Sized once the number of databases is known. After the early return above both vectors
        // stay empty, which is harmless: the name map is empty too, so database() fails before it
        // indexes them.
        database_used.assign(model.databases.size(), false);
        database_scanned.assign(model.databases.size(), false);
    }

    // Resolves a database name to its index in model.databases and marks it as used, which the
    // final check in parse_pd_database relies on. A missing or null node gives nullopt. Pass
    // scanned = true when matches set bits, as for records and their scans; the exclude and domain
    // databases pass false and may have patterns without a bit.
    std::optional<size_t> database(const YAML::Node &node, const std::string &what, bool scanned)
    {
        if (!node || node.IsNull())
            return std::nullopt;
        std::string name = get_text(node, what);
        auto it = databases.find(name);
        if (it == databases.end())
            fail_at(node, what + ": unknown database '" + name + "'");
        database_used[it->second] = true;
        // The bit check runs once per database, at its first scanning use, and the message names
        // that user. Since used and scanned are tracked apart, a database first referred to as the
        // exclude database is still checked when a record scans it later.
        if (scanned && !database_scanned[it->second]) {
            database_scanned[it->second] = true;
            // Matches of a record's scan set their bit: every pattern must say which.
            const YAML::Node &dn = database_nodes[it->second];
            for (size_t i = 0; i < dn.size(); ++i)
                if (!dn[i]["bit"])
                    fail_at(dn[i], "database '" + name + "' pattern " + std::to_string(i + 1) +
                                       ": 'bit' is required: the database is scanned by " + what);
        }
        return it->second;
    }

    // Reads the suppressions and candidates of a record and appends them in source order. Bits and
    // groups must already be parsed, since both are looked up here by name.
    void parse_entries(const YAML::Node &node, const std::string &what, PdRecord &r)
    {
        YAML::Node sup = node["suppress"];
        if (sup && !sup.IsNull()) {
            expect_seq(sup, what + " suppress");
            for (size_t i = 0; i < sup.size(); ++i) {
                std::string sw = what + " suppress " + std::to_string(i + 1);
                check_keys(sup[i], sw, {"clear", "when"});
                if (!sup[i]["clear"])
                    fail_at(sup[i], sw + ": 'clear' (the bit to clear) is required");
                if (!sup[i]["when"])
                    fail_at(sup[i], sw + ": 'when' (the bits that must all be set) is required");
                PdSuppression s;
                s.bit = bit(sup[i]["clear"], sw + " clear");
                s.mask = bit_list(sup[i]["when"], sw + " when");
                r.suppress.push_back(std::move(s));
            }
        }
        YAML::Node cands = node["candidates"];
        if (cands && !cands.IsNull()) {
            expect_seq(cands, what + " candidates");
            for (size_t i = 0; i < cands.size(); ++i) {
                const YAML::Node &cn = cands[i];
                std::string cw = what + " candidate " + std::to_string(i + 1);
                check_keys(cn, cw, {"id", "action", "level", "group", "message", "when"});
                PdCandidate c;
                if (!cn["id"])
                    fail_at(cn, cw + ": 'id' (the rule id) is required");
                // The range starts at 1, so 0 is refused as a rule id.
                c.id = (uint32_t)get_int(cn["id"], cw + " id", 1, 0xFFFFFFFFll);
                if (cn["action"])
                    c.action = (uint32_t)get_action(cn["action"], cw + " action", 0, 0xFFFFFFFFll);
                if (cn["level"])
                    c.level = (int32_t)get_int(cn["level"], cw + " level", INT32_MIN, INT32_MAX);
                // Rule matching never returns a candidate without a group.
                if (!cn["group"])
                    fail_at(cn, cw + ": 'group' is required");
                std::string g = get_text(cn["group"], cw + " group");
                auto it = groups.find(g);
                if (it == groups.end())
                    fail_at(cn["group"], cw + ": unknown group '" + g + "'");
                c.group = it->second;
                if (cn["message"])
                    c.message = get_text(cn["message"], cw + " message");
                // 'when' is optional for a candidate, unlike for a suppression: leaving it out
                // gives an empty mask.
                c.mask = bit_list(cn["when"], cw + " when");
                r.candidates.push_back(std::move(c));
            }
        }
    }

    // Database keys of a record and the flag without which the database is never scanned.
    struct DbKey {
        const char *key;
        uint64_t flag;
        // A pointer to member lets one loop in parse_record_body fill all five fields. A new
        // database key then needs only a row in kDbKeys and its name in the check_keys lists.
        std::optional<size_t> PdRecord::*field;
    };
    static constexpr DbKey kDbKeys[] = {
        {"data_database", PD_FLAG_DATA, &PdRecord::data_db},
        {"params_database", PD_FLAG_PARAMS, &PdRecord::params_db},
        {"script_database", PD_FLAG_SCRIPT, &PdRecord::script_db},
        {"param0_database", PD_FLAG_PARAM0, &PdRecord::param0_db},
        {"param1_database", PD_FLAG_PARAM1, &PdRecord::param1_db},
    };

    // `scans:` - texts of the call scanned after a chain of transformations.
    void parse_scans(const YAML::Node &node, const std::string &what, PdRecord &r)
    {
        if (!node || node.IsNull())
            return;
        static const NamedValue kOver[] = {
            {"params", PD_TSCAN_OVER_PARAMS},
            {"script", PD_TSCAN_OVER_SCRIPT},
            {"param0", PD_TSCAN_OVER_PARAM0},
            {"param1", PD_TSCAN_OVER_PARAM1},
        };
        expect_seq(node, what + " scans");
        // The key is the text and the ordered chain, without the database. Two scans of params
        // with chains [a, b] and [b, a] are distinct; two with [a, b] clash even when their
        // databases differ.
        std::set<std::pair<uint8_t, std::vector<uint8_t>>> seen;
        for (size_t i = 0; i < node.size(); ++i) {
            const YAML::Node &sn = node[i];
            std::string sw = what + " scan " + std::to_string(i + 1);
            check_keys(sn, sw, {"over", "transforms", "database"});
            PdTransformedScan scan;
            if (!sn["over"])
                fail_at(sn, sw + ": 'over' is required");
            std::string over = get_text(sn["over"], sw + " over");
            for (const NamedValue &nv : kOver)
                if (over == nv.name)
                    scan.over = (uint8_t)nv.value;
            // Zero stands for "no name matched", so this test depends on every PD_TSCAN_OVER_
            // value in kOver being nonzero and on scan.over starting at zero.
            if (!scan.over)
                fail_at(sn["over"], sw + ": 'over' must be params, script, param0 or param1, not '" + over + "'");
            YAML::Node tn = sn["transforms"];
            if (!tn || tn.IsNull() || (tn.IsSequence() && tn.size() == 0))
                fail_at(sn, sw + ": 'transforms' is required (a scan without them is the record's " + over +
                                "_database)");
            expect_seq(tn, sw + " transforms");
            if (tn.size() > PD_TSCAN_CHAIN_MAX)
                fail_at(tn, sw + ": at most " + std::to_string(PD_TSCAN_CHAIN_MAX) + " transformations");
            int growing = 0;
            for (size_t k = 0; k < tn.size(); ++k) {
                std::string name = get_text(tn[k], sw + " transforms");
                int id = zarn_transform_from_name(name.c_str());
                if (id == ZARN_T_NONE)
                    fail_at(tn[k], sw + ": unknown transformation '" + name + "'");
                // The comparison adds 1 for each utf8toUnicode step and 0 for others, so a chain
                // that names it twice ends with 2 and is refused below.
                growing += id == ZARN_T_UTF8_TO_UNICODE;
                scan.chain.push_back((uint8_t)id);
            }
            // The matcher's buffers hold a text grown threefold once.
            if (growing > 1)
                fail_at(tn, sw + ": utf8toUnicode may appear once in a chain");
            if (!sn["database"])
                fail_at(sn, sw + ": 'database' is required");
            scan.db = *database(sn["database"], sw + " database", true);
            // One scan per text and chain: each transformed text is then made once per call.
            if (!seen.insert({scan.over, scan.chain}).second)
                fail_at(sn, sw + ": the same text and transformations as an earlier scan (merge their databases)");
            r.scans.push_back(std::move(scan));
        }
    }

    // `host_conditions:` - conditions on a parameter and the request's host, each setting a bit.
    void parse_host_conditions(const YAML::Node &node, const std::string &what, PdRecord &r)
    {
        if (!node || node.IsNull())
            return;
        expect_seq(node, what + " host_conditions");
        for (size_t i = 0; i < node.size(); ++i) {
            const YAML::Node &hn = node[i];
            std::string hw = what + " host condition " + std::to_string(i + 1);
            check_keys(hn, hw, {"kind", "param", "bit"});
            if (!hn["kind"])
                fail_at(hn, hw + ": 'kind' is required");
            std::string kind = get_text(hn["kind"], hw + " kind");
            if (kind != "off_host_url")
                fail_at(hn["kind"], hw + ": 'kind' must be off_host_url, not '" + kind + "'");
            if (!hn["bit"])
                fail_at(hn, hw + ": 'bit' (set when the condition holds) is required");
            PdHostCondition h;
            h.kind = PD_HOSTC_KIND_OFF_HOST_URL;
            // Without 'param' the condition applies to parameter 0. The number must be a single
            // digit, 0 to 9.
            h.param = hn["param"] ? (uint8_t)get_int(hn["param"], hw + " param", 0, 9) : 0;
            h.bit = bit(hn["bit"], hw + " bit");
            r.host_conditions.push_back(h);
        }
    }

    // Shared by request_init and the function records. The caller must set r.flags first, because
    // the loop below checks the database keys against them.
    void parse_record_body(const YAML::Node &node, const std::string &what, PdRecord &r)
    {
        for (const DbKey &k : kDbKeys) {
            YAML::Node dn = node[k.key];
            if (!dn || dn.IsNull())
                continue;
            // A database whose flag is off would silently do nothing, so it is refused. For
            // example, 'data_database' on a record without PD_FLAG_DATA fails and the message
            // names the flag 'data'.
            if (!(r.flags & k.flag)) {
                std::string flag;
                for (const NamedValue &nv : kRecordFlags)
                    if (nv.value == k.flag)
                        flag = nv.name;
                fail_at(dn, what + ": '" + k.key + "' is never scanned without the flag '" + flag + "'");
            }
            r.*(k.field) = database(dn, what + " " + k.key, true);
        }
        parse_scans(node["scans"], what, r);
        parse_host_conditions(node["host_conditions"], what, r);
        parse_entries(node, what, r);
    }
};

}  // namespace

PdModel parse_pd_database(const YAML::Node &root, const std::vector<Function> &functions)
{
    Parser P;
    YAML::Node pd = root["pd_database"];
    if (!pd || pd.IsNull())
        throw SourceError("the source has no pd_database section");
    const std::string what = "pd_database";
    check_keys(pd, what,
                {"signature", "bit_words", "bits", "initial_bits", "groups", "databases", "exclude_database",
                 "domain_database", "request_init", "fopen_function", "records", "scan_gates"});
    if (!pd["signature"])
        fail_at(pd, what + ": 'signature' is required");
    // The range accepts a 32-bit value in signed or unsigned form. 0xFFFFFFFF and -1 end up as the
    // same stored signature.
    P.model.signature = (int32_t)get_int(pd["signature"], what + " signature", INT32_MIN, 0xFFFFFFFFll);
    if (pd["scan_gates"])
        P.model.scan_gates = get_bool(pd["scan_gates"], what + " scan_gates");
    if (pd["bit_words"]) {
        P.model.bit_words = (uint32_t)get_int(pd["bit_words"], what + " bit_words", 1, (kMaxBit + 1) / 64);
        P.model.bit_words_where = where(pd["bit_words"]) + what;
    }
    // These three calls have a fixed order: databases look up bits, and everything after them
    // looks up bits, groups or databases. Moving a lookup ahead of its table makes valid names
    // fail as unknown.
    P.parse_bits(pd["bits"]);
    P.parse_groups(pd["groups"]);
    P.parse_databases(pd["databases"]);
    P.model.initial_bits = P.bit_list(pd["initial_bits"], what + " initial_bits");
    P.model.exclude_db = P.database(pd["exclude_database"], what + " exclude_database", false);
    P.model.domain_db = P.database(pd["domain_database"], what + " domain_database", false);

    if (YAML::Node ri = pd["request_init"]; ri && !ri.IsNull()) {
        std::string rw = "request_init";
        check_keys(ri, rw,
                    {"name", "letter", "flags", "data_database", "params_database", "script_database",
                     "param0_database", "param1_database", "scans", "host_conditions", "suppress", "candidates"});
        PdRecord r;
        if (ri["name"])
            r.name = get_text(ri["name"], rw + " name");
        if (ri["letter"]) {
            std::string l = get_text(ri["letter"], rw + " letter");
            if (l.size() != 1)
                fail_at(ri["letter"], rw + ": 'letter' must be one character");
            r.letter = l[0];
        }
        // request_init has no entry in the functions list to take its name, letter and flags from,
        // so it gives them itself. The flags must be set before parse_record_body checks them.
        if (ri["flags"])
            r.flags = get_flag_set(ri["flags"], rw + " flags", kRecordFlags);
        P.parse_record_body(ri, rw, r);
        P.model.rinit = std::move(r);
    }

    // Records: one per hooked function, in the order of the functions list.
    std::map<std::string, size_t> by_name;
    for (size_t i = 0; i < functions.size(); ++i)
        by_name.emplace(functions[i].name, i);
    // bodies and listed run parallel to functions. listed is kept apart because a record may have
    // a null body, so the body alone cannot tell whether a function was already listed.
    std::vector<YAML::Node> bodies(functions.size());
    std::vector<bool> listed(functions.size(), false);
    if (YAML::Node recs = pd["records"]; recs && !recs.IsNull()) {
        expect_map(recs, what + " records");
        for (const auto &kv : recs) {
            std::string name = function_key(kv.first, get_text(kv.first, what + " records"));
            auto it = by_name.find(name);
            if (it == by_name.end())
                fail_at(kv.first, what + " records: '" + name + "' is not in the functions list");
            if (listed[it->second])
                fail_at(kv.first, what + " records: '" + name + "' is listed twice");
            std::string rw = "record '" + name + "'";
            if (!kv.second.IsNull())
                check_keys(kv.second, rw,
                            {"data_database", "params_database", "script_database", "param0_database",
                             "param1_database", "scans", "host_conditions", "suppress", "candidates"});
            bodies[it->second] = kv.second;
            listed[it->second] = true;
        }
    }
    // The default name is not required to exist: if no function is called fopen, model.fopen is
    // simply left as it was. A name given through 'fopen_function' must be in the functions list.
    std::string fopen_name = "fopen";
    if (pd["fopen_function"]) {
        fopen_name = function_key(pd["fopen_function"], get_text(pd["fopen_function"], what + " fopen_function"));
        if (!by_name.count(fopen_name))
            fail_at(pd["fopen_function"], what + ": fopen_function '" + fopen_name + "' is not in the functions list");
    }
    // Walks the functions, not the records section, so a function without an entry still gets a
    // record with its name, letter and flags.
    for (size_t i = 0; i < functions.size(); ++i) {
        const Function &f = functions[i];
        PdRecord r;
        r.name = f.name;
        r.letter = f.letter;
        r.flags = f.flags;
        if (listed[i] && !bodies[i].IsNull())
            P.parse_record_body(bodies[i], "record '" + f.name + "'", r);
        // The fopen record is taken out of the sequence, which shifts the later ones: functions a,
        // fopen, b give records a, b, with b at index 1 instead of 2. Do not use a function's
        // index as a record index.
        if (f.name == fopen_name)
            P.model.fopen = std::move(r);
        else
            P.model.records.push_back(std::move(r));
    }

    // Has to stay last, since request_init, the records, their scans and the exclude and domain
    // keys can each mark a database as used.
    for (size_t i = 0; i < P.model.databases.size(); ++i)
        if (!P.database_used[i])
            fail_at(P.database_nodes[i], "database '" + P.model.databases[i].name + "': is never scanned");
    return P.model;
}

}  // namespace packer::pd

namespace packer {
void write_pd_database(const YAML::Node &root, const std::vector<Function> &functions, const std::string &path)
{
    // The parse completes before the writer is called, so an error in the source throws before the
    // writer is given the path.
    pd::write_pd_database_file(pd::parse_pd_database(root, functions), path);
}
}  // namespace packer
