// The call path (zarn_hooked_call, zarn_request_start) against the sequence it replaces: the
// letter queued, the parameter check, then the single-key check asked key by key until one
// gives a verdict. Over both rule sources, every call of a table under every key list must
// give the same result, the same letter queue and the key that decided.
#include "chain_fixture.h"

#include <map>

namespace {

using chain::Source;

// The fixture's pack, and rules that change the subject without firing: a marking rule
// that a false-positive entry then vetoes, once in an always group and once among the script
// rules, so that a later key sees an upper-cased letter; and a rule before it that only the
// upper-cased letter fires.
YAML::Node call_path_pack()
{
    YAML::Node root = YAML::Load(chain::kPack);
    root["rules"].push_back(YAML::Load("{id: 801, message: Marked eval, subject: {prefix: 'e|'}, mark_mode: mark,"
                                       " false_positives: {/s/fpveto.php: [{subject: 'E\\|'}]}}"));
    root["rules"].push_back(YAML::Load("{id: 802, message: Marked letter, subject: {prefix: 'E|'}}"));
    for (YAML::Node g : root["groups"])
        if (g["name"].as<std::string>() == "common") {
            g["rules"].push_back(802);
            g["rules"].push_back(801);
        }
    root["script_rules"]["sets"]["everywhere"].push_back(YAML::Load(
        "{id: 704, message: Marked eval everywhere, subject: {prefix: 'e|'}, mark_mode: mark,"
        " false_positives: {/s/fpveto.php: [{subject: 'E\\|'}]}}"));
    return root;
}

// What the enumeration tells a driver about each hooked function.
struct Hook {
    char info[3];
    const void *record;
};

std::map<std::string, Hook> &hooks()
{
    static std::map<std::string, Hook> h;
    return h;
}

void collect_hooks()
{
    hooks().clear();
    zarn_func_foreach([](const char *name, const void *value, int a, int, const void *record) {
        if (name == nullptr || !a || hooks().count(name))
            return;
        Hook h{};
        if (record != nullptr)
            zarn_pd_database_make_info(record, h.info);
        else if (value != nullptr)
            memcpy(h.info, value, 3);
        else
            return;
        h.record = record;
        hooks()[name] = h;
    });
}

struct Outcome {
    check_result result;
    int key_index;
    int action;
    std::string queue;
};

// The state a call starts from: an empty queue holding the letters before it.
void start_state(const std::string &before)
{
    zarn_reset_logger_rce();
    zarn_queue_buffer_init(0);
    for (char c : before)
        zarn_queue_buffer_add(c);
}

// The replaced sequence, as the drivers wrote it before the call path.
Outcome by_hand(const std::string &func, const std::vector<int32_t> &keys, int level, int log)
{
    const Hook &h = hooks().at(func);
    zarn_queue_buffer_add((unsigned char)h.info[0]);
    char *subject = const_cast<char *>(zarn_queue_buffer_string());
    int flags = zarn_get_params_flags(h.info);
    if (flags)
        zarn_param_check(subject, nullptr, flags);
    uint64_t len = zarn_queue_buffer_string_len();
    Outcome o{};
    o.key_index = -1;
    std::vector<int32_t> list = keys.empty() ? std::vector<int32_t>{0} : keys;
    for (size_t k = 0; k < list.size(); ++k) {
        // Log results are asked for only after the last key (the call path gives one only
        // when no key gave a hit).
        int log_now = k + 1 == list.size() ? log : 0;
        if (h.record)
            zarn_pd_database_check(&o.result, (const uint8_t *)h.record, subject, len, log_now, level, list[k]);
        else
            zarn_check_chain(0, &o.result, log_now, func.c_str(), subject, len, level, list[k]);
        if (o.result.verdict) {
            if (o.result.recognizer_code != 2)
                o.key_index = (int)k;
            break;
        }
    }
    o.action = o.result.verdict ? zarn_result_action(&o.result, 1) : 0;
    o.queue = zarn_queue_buffer_string();
    return o;
}

Outcome through_call_path(const std::string &func, const std::vector<int32_t> &keys, int level, int log)
{
    const Hook &h = hooks().at(func);
    zarn_call c{};
    c.func_name = func.c_str();
    c.record = h.record;
    memcpy(c.info, h.info, 3);
    c.keys = keys.empty() ? nullptr : keys.data();
    c.key_count = (int32_t)keys.size();
    c.level = level;
    c.log = log;
    c.action = 1;
    Outcome o{};
    o.action = zarn_hooked_call(&c, &o.result);
    o.key_index = c.key_index;
    o.queue = zarn_queue_buffer_string();
    return o;
}

std::string describe(const check_result &r)
{
    return "verdict " + std::to_string(r.verdict) + " code " + std::to_string(r.recognizer_code) + " rule " +
           std::to_string(r.rule_id) + " class " + std::to_string(r.rule_class) + " message " +
           (r.message ? r.message : "(null)") + " recognizer " + (r.recognizer ? r.recognizer : "(null)");
}

struct CallRow {
    const char *func;
    const char *script;
    bool danger_param;
    const char *before;  // letters queued before the call, oldest first
};

const CallRow kCalls[] = {
    {"eval", "/var/www/s/a.php", false, ""},
    {"eval", "/var/www/s/fpveto.php", false, ""},
    {"eval", "/var/www/s/fpveto.php", false, "ge"},
    {"system", "/var/www/s/a.php", false, "e"},
    {"assert", "/var/www/s/a.php", false, ""},
    {"file_get_contents", "/var/www/s/a.php", false, ""},
    {"include", "/var/www/s/a.php", true, ""},
    {"include", "/var/www/s/a.php", false, ""},
    {"require", "/var/www/s/a.php", true, "i"},
    {"mail", "/var/www/s/a.php", false, ""},
    {"fsockopen", "/var/www/s/special.php", false, ""},
    {"fsockopen", "/var/www/s/a.php", false, ""},
    {"stream_socket_client", "/var/www/s/a.php", false, ""},
    {"fopen", "/var/www/s/a.php", false, ""},
};

const std::vector<std::vector<int32_t>> kKeyLists = {
    {}, {0}, {7}, {9}, {9, 7}, {7, 9}, {-1}, {1, 2, 3, 4}, {9, 9, 7}, {3, 7, -1}, {100}, {-1, 9},
};

class CallPath : public ::testing::TestWithParam<Source> {};

TEST_P(CallPath, KeyListsAnswerAsTheKeysAskedOneByOne)
{
    chain::Loaded loaded;
    ASSERT_TRUE(loaded.load(GetParam(), call_path_pack()));
    collect_hooks();
    int hits = 0, later_key_hits = 0;
    for (const CallRow &row : kCalls) {
        ASSERT_TRUE(hooks().count(row.func)) << row.func;
        std::string param = row.danger_param ? loaded.danger_path : "/var/www/s/clean.php";
        for (const std::vector<int32_t> &keys : kKeyLists) {
            for (int level : {0, 1, 3}) {
                for (int log : {0, 1}) {
                    std::string what = std::string(row.func) + " in " + row.script + " after '" + row.before +
                                       "', level " + std::to_string(level) + ", log " + std::to_string(log) +
                                       ", keys";
                    for (int32_t k : keys)
                        what += " " + std::to_string(k);
                    SCOPED_TRACE(what);
                    chain::set_call(row.script, {param, "r"});
                    start_state(row.before);
                    Outcome want = by_hand(row.func, keys, level, log);
                    chain::set_call(row.script, {param, "r"});
                    start_state(row.before);
                    Outcome got = through_call_path(row.func, keys, level, log);
                    EXPECT_EQ(describe(got.result), describe(want.result));
                    EXPECT_EQ(got.result.reserved, 0);
                    EXPECT_EQ(got.key_index, want.key_index);
                    EXPECT_EQ(got.action, want.action);
                    EXPECT_EQ(got.queue, want.queue);
                    if (want.result.verdict && want.result.recognizer_code != 2) {
                        ++hits;
                        later_key_hits += want.key_index > 0;
                    }
                }
            }
        }
    }
    // The table reaches hits, and hits that only a later key gives.
    EXPECT_GT(hits, 50);
    EXPECT_GT(later_key_hits, 5);
}

// The call path follows the running file it is handed, by pointer, as the extension did.
TEST_P(CallPath, FollowsTheRunningFile)
{
    chain::Loaded loaded;
    ASSERT_TRUE(loaded.load(GetParam(), call_path_pack()));
    collect_hooks();
    static const char special[] = "/var/www/s/special.php";
    static const char other[] = "/var/www/s/a.php";
    const Hook &h = hooks().at("fsockopen");
    struct Row {
        const char *file;  // handed to the call; null keeps the current file
        const char *current_after;
        int rule;          // the script rule of special.php fires only there
    };
    const Row rows[] = {{special, special, 702}, {nullptr, special, 702}, {other, other, 701}, {special, special, 702}};
    zarn_set_cur_php_fname(other, nullptr, 1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file ? row.file : "(null)");
        zarn_free_func_params_new();
        zarn_add_func_param_new("db.internal", 11, nullptr);
        zarn_queue_buffer_init(0);
        zarn_call c{};
        c.func_name = "fsockopen";
        c.record = h.record;
        memcpy(c.info, h.info, 3);
        c.file = row.file;
        c.action = 1;
        check_result r;
        zarn_hooked_call(&c, &r);
        EXPECT_STREQ(zarn_get_cur_php_fname(), row.current_after);
        EXPECT_EQ(r.rule_id, row.rule);
    }
}

TEST_P(CallPath, RequestStartAnswersAsTheKeysAskedOneByOne)
{
    chain::Loaded loaded;
    ASSERT_TRUE(loaded.load(GetParam(), call_path_pack()));
    const char *scripts[] = {"/var/www/s/up.php", "/var/www/s/skip.php", "/var/www/s/fpveto.php", "/var/www/s/a.php",
                             ""};
    int hits = 0;
    for (const char *script : scripts) {
        for (const std::vector<int32_t> &keys : kKeyLists) {
            for (int level : {0, 2, 3}) {
                SCOPED_TRACE(std::string(script) + " level " + std::to_string(level));
                zarn_queue_buffer_init(0);
                zarn_queue_buffer_add('x');
                std::vector<int32_t> list = keys.empty() ? std::vector<int32_t>{0} : keys;
                check_result want;
                memset(&want, 0, sizeof want);
                int want_key = -1;
                zarn_set_cur_php_fname(*script ? script : nullptr, nullptr, 1);
                for (size_t k = 0; k < list.size() && !want.verdict; ++k) {
                    zarn_check_chain_rinit(&want, 0, level, list[k], script);
                    if (want.verdict)
                        want_key = (int)k;
                }
                zarn_request req{};
                req.script = script;
                req.keys = keys.empty() ? nullptr : keys.data();
                req.key_count = (int32_t)keys.size();
                req.level = level;
                req.action = 1;
                check_result got = chain::dirty_result();
                int action = zarn_request_start(&req, &got);
                EXPECT_EQ(describe(got), describe(want));
                EXPECT_EQ(req.key_index, want_key);
                EXPECT_EQ(action, want.verdict ? 1 : 0);
                // A request starts with an empty queue and the script as the current file.
                EXPECT_STREQ(zarn_queue_buffer_string(), "");
                EXPECT_STREQ(zarn_get_cur_php_fname(), script);
                hits += want.verdict;
            }
        }
    }
    EXPECT_GT(hits, 10);
}

INSTANTIATE_TEST_SUITE_P(BothSources, CallPath, ::testing::Values(Source::rules, Source::pd),
                         [](const ::testing::TestParamInfo<Source> &i) { return chain::source_name(i.param); });

}  // namespace
