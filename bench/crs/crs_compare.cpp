// crs-compare: ModSecurity 3 with the Core Rule Set beside this library with the same rules
// converted by zarn-crs, on the same values in one run.
//
//   crs-compare [--rules DIR] [--tests DIR] [--runs N] [--benign N]
//
// --rules: the Core Rule Set's rules folder (default Debian's); --tests: the rule set's
// regression tests (tests/regression/tests of a checkout of the same release; without it
// only the benign set runs); --runs: timing repetitions (default 7); --benign: the size of the
// benign set (default 1500).
//
// What each side does:
//   - ModSecurity: one transaction per request (connection, URI, headers, body, the phases
//     of the request), the rule set's initialisation (901) and rule files 930 to 933 loaded at
//     the paranoia level asked for, in detection-only mode with every match logged.
//   - The library: the request's values (query and form arguments and their names, cookies,
//     the User-Agent and Referer headers, the path as the script name, uploads' file names;
//     the Host header as the server variable HTTP_HOST)
//     judged by match_rules through the function of the test's rule family (include for 930
//     and 931, system for 932, eval for 933; upload file names through move_uploaded_file),
//     at the candidate level of that paranoia level.
// A regression test counts as detected when some rule of its family fires (ModSecurity: a
// logged rule id with the family's three leading digits). A benign value is a false positive
// when some rule of 930 to 933 fires (the library: any of include, system and eval).
// Per-value cost: a benign value as the only query argument of a GET request through
// ModSecurity, against the three calls of match_rules over it; min / median / max of the
// runs, each run timing the whole set.
#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "benign_values.h"
#include "crs_convert.h"
#include "pack.h"
#include "zarn/context.h"
#include "zarn/detect.h"
#include "zarn/environment.h"
#include "zarn/params.h"
#include "zarn/rules.h"

// The C interface of libmodsecurity lives in its namespace when included from C++.
using namespace modsecurity;

namespace {

double now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// ---- Requests ---------------------------------------------------------------------------

struct Request {
    std::string method = "GET", uri = "/", version = "HTTP/1.1", body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Test {
    std::string name;
    int family = 0;  // 930 .. 933
    Request req;
};

std::string url_decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) &&
                   isxdigit((unsigned char)s[i + 2])) {
            out += (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string url_encode(const std::string &s)
{
    std::string out;
    char hex[4];
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string header(const Request &r, const char *name)
{
    for (const auto &[k, v] : r.headers)
        if (strcasecmp(k.c_str(), name) == 0)
            return v;
    return "";
}

void form_values(const std::string &text, std::vector<std::string> &out)
{
    size_t i = 0;
    while (i <= text.size()) {
        size_t amp = text.find('&', i);
        if (amp == std::string::npos)
            amp = text.size();
        std::string pair = text.substr(i, amp - i);
        size_t eq = pair.find('=');
        out.push_back(url_decode(pair.substr(0, eq)));
        if (eq != std::string::npos)
            out.push_back(url_decode(pair.substr(eq + 1)));
        i = amp + 1;
    }
}

// The file names and field values of a multipart body.
void multipart_values(const std::string &body, const std::string &type, std::vector<std::string> &values,
                      std::vector<std::string> &files)
{
    size_t b = type.find("boundary=");
    if (b == std::string::npos)
        return;
    std::string boundary = "--" + type.substr(b + 9);
    if (!boundary.empty() && boundary.back() == '"')
        boundary.pop_back();
    if (boundary.size() > 2 && boundary[2] == '"')
        boundary.erase(2, 1);
    size_t pos = 0;
    while ((pos = body.find(boundary, pos)) != std::string::npos) {
        pos += boundary.size();
        size_t head_end = body.find("\r\n\r\n", pos);
        size_t next = body.find(boundary, pos);
        if (head_end == std::string::npos || next == std::string::npos || head_end > next)
            break;
        std::string head = body.substr(pos, head_end - pos);
        std::string content = body.substr(head_end + 4, next - head_end - 4);
        if (content.size() >= 2 && content.substr(content.size() - 2) == "\r\n")
            content.resize(content.size() - 2);
        size_t fn = head.find("filename=\"");
        if (fn != std::string::npos) {
            size_t e = head.find('"', fn + 10);
            files.push_back(head.substr(fn + 10, e - fn - 10));
        } else {
            values.push_back(content);
        }
        size_t nm = head.find("name=\"");
        if (nm != std::string::npos)
            values.push_back(head.substr(nm + 6, head.find('"', nm + 6) - nm - 6));
    }
}

struct Values {
    std::vector<std::string> values, files;
    std::string path;
};

Values values_of(const Request &r)
{
    Values v;
    size_t q = r.uri.find('?');
    v.path = url_decode(r.uri.substr(0, q));
    if (q != std::string::npos)
        form_values(r.uri.substr(q + 1), v.values);
    std::string type = header(r, "Content-Type");
    if (!r.body.empty()) {
        if (type.find("multipart/form-data") != std::string::npos)
            multipart_values(r.body, type, v.values, v.files);
        else if (type.find("application/x-www-form-urlencoded") != std::string::npos)
            form_values(r.body, v.values);
    }
    std::string cookies = header(r, "Cookie");
    size_t i = 0;
    while (!cookies.empty() && i <= cookies.size()) {
        size_t semi = cookies.find(';', i);
        if (semi == std::string::npos)
            semi = cookies.size();
        std::string c = cookies.substr(i, semi - i);
        while (!c.empty() && c[0] == ' ')
            c.erase(0, 1);
        size_t eq = c.find('=');
        v.values.push_back(c.substr(0, eq));
        if (eq != std::string::npos)
            v.values.push_back(c.substr(eq + 1));
        i = semi + 1;
    }
    // Header values a script may take over, as the rules that name REQUEST_HEADERS see them;
    // the transport headers every request carries are left to the web server.
    static const char *const kTransport[] = {"Host", "Accept", "Accept-Charset", "Accept-Encoding",
                                             "Accept-Language", "Connection", "Keep-Alive", "Proxy-Connection",
                                             "Cache-Control", "Content-Type", "Content-Length", "Cookie"};
    for (const auto &[k, value] : r.headers) {
        bool transport = false;
        for (const char *t : kTransport)
            transport = transport || strcasecmp(k.c_str(), t) == 0;
        if (strcasecmp(k.c_str(), "User-Agent") == 0)
            transport = value == "OWASP CRS test agent" || value.rfind("Mozilla/5.0", 0) == 0;
        if (!transport)
            v.values.push_back(value);
    }
    // The query string and the body as a whole, for the rules on QUERY_STRING and
    // REQUEST_BODY.
    if (q != std::string::npos)
        v.values.push_back(r.uri.substr(q + 1));
    if (!r.body.empty())
        v.values.push_back(r.body);
    for (const char *h : {"X-Filename", "X_Filename", "X.Filename", "X-File-Name"}) {
        std::string s = header(r, h);
        if (!s.empty())
            v.files.push_back(s);
    }
    v.values.erase(std::remove(v.values.begin(), v.values.end(), std::string()), v.values.end());
    return v;
}

// ---- Regression tests -------------------------------------------------------------------

std::string text_of(const YAML::Node &n)
{
    if (n.IsSequence()) {
        std::string out;
        for (size_t i = 0; i < n.size(); i++)
            out += (i ? "\r\n" : "") + n[i].as<std::string>();
        return out;
    }
    return n.as<std::string>();
}

bool positive(const YAML::Node &output)
{
    if (output["log_contains"])
        return output["log_contains"].as<std::string>().find("id \"") != std::string::npos;
    if (output["log"] && output["log"]["expect_ids"])
        return output["log"]["expect_ids"].size() > 0;
    return false;
}

void read_tests(const std::string &dir, std::vector<Test> &out, int *skipped)
{
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string folder = e.path().parent_path().filename().string();
        if (e.path().extension() == ".yaml" && folder.rfind("REQUEST-93", 0) == 0 && folder[10] >= '0' &&
            folder[10] <= '3')
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto &f : files) {
        int family = std::stoi(f.parent_path().filename().string().substr(8, 3));
        YAML::Node doc;
        try {
            doc = YAML::LoadFile(f.string());
        } catch (const std::exception &) {
            (*skipped)++;
            continue;
        }
        for (const YAML::Node &t : doc["tests"]) {
            std::string name = t["test_title"] ? t["test_title"].as<std::string>()
                                               : f.stem().string() + "-" + t["test_id"].as<std::string>();
            for (const YAML::Node &st : t["stages"]) {
                YAML::Node s = st["stage"] ? st["stage"] : st;
                YAML::Node in = s["input"], output = s["output"];
                if (!output || !positive(output))
                    continue;
                if (in["encoded_request"] || in["raw_request"]) {
                    (*skipped)++;
                    continue;
                }
                Test test;
                test.name = name;
                test.family = family;
                if (in["method"])
                    test.req.method = in["method"].as<std::string>();
                if (in["uri"])
                    test.req.uri = in["uri"].as<std::string>();
                if (in["version"])
                    test.req.version = in["version"].as<std::string>();
                if (in["data"])
                    test.req.body = text_of(in["data"]);
                if (in["headers"])
                    for (const auto &kv : in["headers"])
                        test.req.headers.emplace_back(kv.first.as<std::string>(), kv.second.as<std::string>());
                // A body without a type is sent as a form, as the test runners send it.
                if (!test.req.body.empty() && header(test.req, "Content-Type").empty())
                    test.req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
                out.push_back(test);
                break;
            }
        }
    }
}

// ---- ModSecurity ------------------------------------------------------------------------

struct Logged {
    std::set<int> ids;
};

void log_cb(void *data, const void *msg)
{
    if (!data || !msg)
        return;
    const char *m = static_cast<const char *>(msg);
    for (const char *p = strstr(m, "[id \""); p; p = strstr(p + 1, "[id \""))
        static_cast<Logged *>(data)->ids.insert(atoi(p + 5));
}

struct ModSec {
    ModSecurity *ms = nullptr;
    RulesSet *rules = nullptr;
};

bool modsec_load(ModSec &m, const std::string &rules_dir, int paranoia, bool v4, std::string *error)
{
    m.ms = msc_init();
    msc_set_connector_info(m.ms, "crs-compare");
    msc_set_log_cb(m.ms, log_cb);
    m.rules = msc_create_rules_set();
    char setup[1024];
    snprintf(setup, sizeof setup,
             "SecRuleEngine DetectionOnly\n"
             "SecRequestBodyAccess On\n"
             "SecRequestBodyLimit 13107200\n"
             "SecRequestBodyNoFilesLimit 131072\n"
             "SecPcreMatchLimit 500000\n"
             "SecPcreMatchLimitRecursion 500000\n"
             "SecDefaultAction \"phase:1,log,auditlog,pass\"\n"
             "SecDefaultAction \"phase:2,log,auditlog,pass\"\n"
             "SecAction \"id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=%d,"
             "setvar:tx.blocking_paranoia_level=%d,setvar:tx.detection_paranoia_level=%d,"
             "setvar:tx.crs_setup_version=%d\"\n",
             paranoia, paranoia, paranoia, v4 ? 400 : 334);
    const char *err = nullptr;
    if (msc_rules_add(m.rules, setup, &err) < 0) {
        *error = std::string("setup: ") + (err ? err : "?");
        return false;
    }
    for (const char *prefix : {"REQUEST-901-", "REQUEST-930-", "REQUEST-931-", "REQUEST-932-", "REQUEST-933-"}) {
        std::string found;
        for (const auto &e : std::filesystem::directory_iterator(rules_dir))
            if (e.path().filename().string().rfind(prefix, 0) == 0 && e.path().extension() == ".conf")
                found = e.path().string();
        if (found.empty()) {
            *error = std::string("no ") + prefix + "*.conf in " + rules_dir;
            return false;
        }
        if (msc_rules_add_file(m.rules, found.c_str(), &err) < 0) {
            *error = found + ": " + (err ? err : "?");
            return false;
        }
    }
    return true;
}

void modsec_free(ModSec &m)
{
    if (m.rules)
        msc_rules_cleanup(m.rules);
    if (m.ms)
        msc_cleanup(m.ms);
    m = ModSec();
}

void modsec_run(const ModSec &m, const Request &r, Logged *logged)
{
    Transaction *t = msc_new_transaction(m.ms, m.rules, logged);
    msc_process_connection(t, "127.0.0.1", 40000, "127.0.0.1", 80);
    std::string version = r.version.rfind("HTTP/", 0) == 0 ? r.version.substr(5) : r.version;
    msc_process_uri(t, r.uri.c_str(), r.method.c_str(), version.c_str());
    for (const auto &[k, v] : r.headers)
        msc_add_n_request_header(t, (const unsigned char *)k.data(), k.size(), (const unsigned char *)v.data(),
                                 v.size());
    msc_process_request_headers(t);
    if (!r.body.empty())
        msc_append_request_body(t, (const unsigned char *)r.body.data(), r.body.size());
    msc_process_request_body(t);
    msc_transaction_cleanup(t);
}

bool modsec_family_fired(const Logged &l, int family)
{
    for (int id : l.ids)
        if (id / 1000 == family)
            return true;
    return false;
}

bool modsec_any_fired(const Logged &l)
{
    for (int id : l.ids)
        if (id / 1000 >= 930 && id / 1000 <= 933)
            return true;
    return false;
}

// ---- The library ------------------------------------------------------------------------

const uint8_t *g_found;
const char *g_wanted;
void find_record(const char *name, const void *, int, int, const void *record)
{
    if (name && strcmp(name, g_wanted) == 0)
        g_found = static_cast<const uint8_t *>(record);
}

const uint8_t *record_of(const char *name)
{
    g_found = nullptr;
    g_wanted = name;
    zarn_pd_database_func_foreach(find_record);
    return g_found;
}

struct Records {
    const uint8_t *include = nullptr, *system = nullptr, *eval = nullptr, *upload = nullptr;
};

void set_script(const std::string &s)
{
    snprintf(cur_php_fname, sizeof cur_php_fname, "%s", s.c_str());
    cur_php_fname_len = strlen(cur_php_fname);
}

// The request's Host header as the server variable HTTP_HOST, as a web server hands it to
// PHP: the off-host URL condition compares with it. A request without one has none.
void set_host(const Request &r)
{
    zarn_init_global_server_no_env();
    for (const auto &[k, v] : r.headers)
        if (strcasecmp(k.c_str(), "Host") == 0) {
            std::string entry = "HTTP_HOST=" + v;
            zarn_add_value_to_global_server(entry.c_str(), (int)entry.size());
            return;
        }
}

bool judge(const uint8_t *rec, const std::vector<std::string> &params, int level)
{
    zarn_free_func_params_new();
    for (const std::string &p : params)
        zarn_add_func_param_new(p.data(), p.size(), nullptr);
    return match_rules(rec, "", 0, level, 0, nullptr) != nullptr;
}

// One value as the call's one parameter: what the timed loops run, without building a list
// of copies of the value first (that copy is the harness's work, not the library's).
bool judge_one(const uint8_t *rec, const std::string &value, int level)
{
    zarn_free_func_params_new();
    zarn_add_func_param_new(value.data(), value.size(), nullptr);
    return match_rules(rec, "", 0, level, 0, nullptr) != nullptr;
}

const uint8_t *family_record(const Records &r, int family)
{
    return family == 932 ? r.system : family == 933 ? r.eval : r.include;
}

bool zarn_detects(const Records &r, const Test &t, int level)
{
    Values v = values_of(t.req);
    set_script(v.path);
    set_host(t.req);
    const uint8_t *rec = family_record(r, t.family);
    if (judge(rec, {""}, level))
        return true;  // the script name alone
    for (const std::string &value : v.values)
        if (judge(rec, {value}, level))
            return true;
    for (const std::string &f : v.files)
        if (judge(r.upload, {"/tmp/phpUpload", f}, level))
            return true;
    return false;
}

// ---- Reports ----------------------------------------------------------------------------

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

int usage()
{
    fprintf(stderr, "usage: crs-compare [--rules DIR] [--tests DIR] [--runs N] [--benign N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string rules_dir = crs::kDefaultRulesDir, tests_dir;
    int runs = 7;
    size_t benign_count = 1500;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (a == "--rules")
            rules_dir = argv[++i];
        else if (a == "--tests")
            tests_dir = argv[++i];
        else if (a == "--runs")
            runs = std::max(1, atoi(argv[++i]));
        else if (a == "--benign")
            benign_count = (size_t)std::max(1, atoi(argv[++i]));
        else
            return usage();
    }

    // The pack, converted and built into a temporary root, and loaded.
    crs::Conversion conv;
    std::string error;
    if (!crs::convert(rules_dir, conv, &error)) {
        fprintf(stderr, "crs-compare: %s\n", error.c_str());
        return 1;
    }
    bool v4 = conv.version.rfind("4", 0) == 0;
    char tmpl[] = "/tmp/crs-compare.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string root = tmpl;
    {
        packer::PackOptions o;
        o.outroot = root;
        o.only = {"pd"};
        o.mmap = false;
        packer::write_pack(conv.source, o);
    }
    std::string db = root + "/usr/share/zarn-php-opts/.rules.v2", absent = root + "/absent";
    zarn_pd_set_v2_database_paths(db.c_str(), absent.c_str());
    if (zarn_pd_database_init() != 1) {
        fprintf(stderr, "crs-compare: the converted pd database did not load\n");
        return 1;
    }
    Records recs{record_of("include"), record_of("system"), record_of("eval"), record_of("move_uploaded_file")};
    printf("rules: %s (Core Rule Set %s); converted %d rules, %zu left out; ModSecurity %s\n", rules_dir.c_str(),
           conv.version.c_str(), conv.rules, conv.skipped.size(), MODSECURITY_VERSION);

    // CRS_COMPARE_PROFILE=N: only the library's side of the timing, N times over the benign
    // set, for a profiler.
    if (const char *prof = getenv("CRS_COMPARE_PROFILE")) {
        std::vector<std::string> set = crsbench::benign_values(benign_count);
        set_script("/var/www/site/index.php");
        Request local;
        local.headers = {{"Host", "localhost"}};
        set_host(local);
        for (int n = atoi(prof); n > 0; n--)
            for (const std::string &v : set) {
                judge_one(recs.include, v, 0);
                judge_one(recs.system, v, 0);
                judge_one(recs.eval, v, 0);
            }
        return 0;
    }

    // Detection on the regression tests at paranoia levels 1 and 2.
    std::vector<Test> tests;
    int unreadable = 0;
    if (!tests_dir.empty()) {
        read_tests(tests_dir, tests, &unreadable);
        printf("regression tests: %zu positive tests of 930-933 (%d left out: raw requests or unreadable files)\n",
               tests.size(), unreadable);
    }
    for (int pl = 1; pl <= 2 && !tests.empty(); pl++) {
        ModSec m;
        if (!modsec_load(m, rules_dir, pl, v4, &error)) {
            fprintf(stderr, "crs-compare: ModSecurity: %s\n", error.c_str());
            return 1;
        }
        int ms = 0, zs = 0, both = 0;
        std::map<int, std::pair<int, int>> by_family;
        for (const Test &t : tests) {
            Logged l;
            modsec_run(m, t.req, &l);
            bool a = modsec_family_fired(l, t.family), b = zarn_detects(recs, t, 1 - pl);
            ms += a;
            zs += b;
            both += a && b;
            by_family[t.family].first += a;
            by_family[t.family].second += b;
            const char *verbose = getenv("CRS_COMPARE_VERBOSE");
            if (verbose && (a != b || strcmp(verbose, "all") == 0))
                printf("  level %d %s: ModSecurity %s, library %s\n", pl, t.name.c_str(), a ? "yes" : "no",
                       b ? "yes" : "no");
        }
        printf("detection at paranoia level %d: ModSecurity %d of %zu, library %d, both %d", pl, ms, tests.size(), zs,
               both);
        for (const auto &[f, c] : by_family)
            printf("; %d: %d/%d", f, c.first, c.second);
        printf("\n");
        modsec_free(m);
    }

    // False positives and per-value cost on the benign set, at paranoia level 1.
    std::vector<std::string> benign = crsbench::benign_values(benign_count);
    ModSec m;
    if (!modsec_load(m, rules_dir, 1, v4, &error)) {
        fprintf(stderr, "crs-compare: ModSecurity: %s\n", error.c_str());
        return 1;
    }
    std::vector<Request> requests;
    for (const std::string &v : benign) {
        Request r;
        r.uri = "/index.php?v=" + url_encode(v);
        r.headers = {{"Host", "localhost"}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}, {"Accept", "*/*"}};
        requests.push_back(r);
    }
    int ms_fp = 0, z_fp = 0, z_inc = 0, z_sys = 0, z_eval = 0;
    set_script("/var/www/site/index.php");
    if (!requests.empty())
        set_host(requests.front());
    for (size_t i = 0; i < benign.size(); i++) {
        Logged l;
        modsec_run(m, requests[i], &l);
        bool a = modsec_any_fired(l);
        bool inc = judge(recs.include, {benign[i]}, 0), sys = judge(recs.system, {benign[i]}, 0),
             ev = judge(recs.eval, {benign[i]}, 0);
        ms_fp += a;
        z_fp += inc || sys || ev;
        z_inc += inc;
        z_sys += sys;
        z_eval += ev;
        if (getenv("CRS_COMPARE_VERBOSE") && (a || inc || sys || ev))
            printf("  benign %s: ModSecurity %s, include %d system %d eval %d\n", benign[i].c_str(), a ? "yes" : "no",
                   inc, sys, ev);
    }
    printf("false positives at paranoia level 1 on %zu benign values: ModSecurity %d, library %d (include %d, "
           "system %d, eval %d)\n",
           benign.size(), ms_fp, z_fp, z_inc, z_sys, z_eval);

    std::vector<double> ms_ns, z_ns;
    for (int run = 0; run < runs; run++) {
        double t0 = now_ns();
        for (const Request &r : requests) {
            Logged l;
            modsec_run(m, r, &l);
        }
        double t1 = now_ns();
        for (const std::string &v : benign) {
            judge_one(recs.include, v, 0);
            judge_one(recs.system, v, 0);
            judge_one(recs.eval, v, 0);
        }
        double t2 = now_ns();
        ms_ns.push_back((t1 - t0) / benign.size());
        z_ns.push_back((t2 - t1) / benign.size());
    }
    Spread a = spread(ms_ns), b = spread(z_ns);
    // One function's call alone: what a hooked call of that function costs.
    for (const auto &[name, rec] : {std::pair<const char *, const uint8_t *>{"include", recs.include},
                                    {"system", recs.system},
                                    {"eval", recs.eval}}) {
        std::vector<double> one;
        for (int run = 0; run < runs; run++) {
            double t0 = now_ns();
            for (const std::string &v : benign)
                judge_one(rec, v, 0);
            one.push_back((now_ns() - t0) / benign.size());
        }
        Spread s1 = spread(one);
        printf("per value, %s alone: %.2f / %.2f / %.2f us\n", name, s1.min / 1e3, s1.median / 1e3, s1.max / 1e3);
    }
    printf("per value, %d runs over %zu values (min / median / max): ModSecurity transaction %.1f / %.1f / %.1f us; "
           "library, three match_rules calls %.2f / %.2f / %.2f us; ratio of medians %.0fx\n",
           runs, benign.size(), a.min / 1e3, a.median / 1e3, a.max / 1e3, b.min / 1e3, b.median / 1e3, b.max / 1e3,
           a.median / b.median);
    modsec_free(m);

    // False positives at paranoia level 2, where URL values of another host than the
    // request's (Host: localhost) count as off-domain references on both sides.
    ModSec m2;
    if (!modsec_load(m2, rules_dir, 2, v4, &error)) {
        fprintf(stderr, "crs-compare: ModSecurity: %s\n", error.c_str());
        return 1;
    }
    int ms_fp2 = 0, z_fp2 = 0, both_fp2 = 0;
    for (size_t i = 0; i < benign.size(); i++) {
        Logged l;
        modsec_run(m2, requests[i], &l);
        bool a2 = modsec_any_fired(l);
        bool z2 = judge(recs.include, {benign[i]}, -1) || judge(recs.system, {benign[i]}, -1) ||
                  judge(recs.eval, {benign[i]}, -1);
        ms_fp2 += a2;
        z_fp2 += z2;
        both_fp2 += a2 && z2;
        if (getenv("CRS_COMPARE_VERBOSE") && a2 != z2)
            printf("  benign at level 2 %s: ModSecurity %s, library %s\n", benign[i].c_str(), a2 ? "yes" : "no",
                   z2 ? "yes" : "no");
    }
    printf("false positives at paranoia level 2 on %zu benign values: ModSecurity %d, library %d, both %d\n",
           benign.size(), ms_fp2, z_fp2, both_fp2);
    modsec_free(m2);
    zarn_pd_database_deinit();
    std::filesystem::remove_all(root);
    return 0;
}
