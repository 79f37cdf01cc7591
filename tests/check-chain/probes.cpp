// Probes of the detection functions that the chain calls but other files provide: each asks
// one question whose real answer differs from what a placeholder answers.
#include "chain_fixture.h"

#include "core/rules/rule_records.h"

namespace chain {

namespace {

// Rule 1 should match the subject "e|", while rule 2 carries a script regex that no path used
// below satisfies. The pd record has an always-on group and a candidate with no conditions, so a
// working matcher must return it.
const char kProbePack[] = R"(
functions:
  - {name: eval, letter: e, flags: 0x4}
targets: [/probe/tgt]
rules:
  - {id: 1, message: probe, subject: {prefix: "e|"}}
  - {id: 2, message: probe init, flags: [request_init], script: {regex: '^/nomatch$'}}
false_positives:
  /probe.php:
    - empty_subject: true
pd_database:
  signature: 1
  initial_bits: [active]
  groups:
    all: {id: 1, always: true}
  records:
    eval:
      candidates:
        - {id: 3, group: all, message: probe, when: []}
)";

// Loads the probe pack for one source and returns a bit for each function that gave the expected
// answer. A failed load or a missing table leaves its bits clear.
unsigned probe(Source source)
{
    zt::TempDir dir;
    zarn_free_global_copy();
    if (zarn_set_root(dir.path().c_str()) != 0)
        return 0;
    packer::PackOptions o;
    o.outroot = dir.path();
    o.mmap = false;
    o.only = {source == Source::rules ? "rules" : "pd"};
    packer::write_pack(YAML::Load(kProbePack), o);
    zt::write_file(dir.path() + ZARN_PATH_LOCK_FILE, "");
    unsigned ready = 0;
    if (zarn_make_global_copy(nullptr) == 0) {
        if (source == Source::rules && global_copy != nullptr) {
            const uint8_t *first = global_copy_root_rules(global_copy);
            const uint8_t *second = first != nullptr ? rule_next(first) : nullptr;
            char subject[] = "e|";
            if (first != nullptr && zarn_default_recognizer_rule_match(first, subject, 2, "eval") != 0)
                ready |= kRecognizer;
            zarn_set_cur_php_fname("/var/www/x.php", nullptr, 1);
            // Here the expected answer is zero: "/var/www/x.php" cannot match '^/nomatch$'.
            if (second != nullptr && zarn_precheck_script_ext(second) == 0)
                ready |= kScriptExt;
            if (zarn_target_detection_by_map_reverse("/probe/tgt/a.php", global_target_set) != 0)
                ready |= kTargets;
            // The script now ends in the pack's "/probe.php" key, and the empty subject meets its
            // empty_subject condition.
            zarn_set_cur_php_fname("/var/www/probe.php", nullptr, 1);
            if (global_fp_table != nullptr && zarn_check_fp_inner("", 0, 0, global_fp_table) != 0)
                ready |= kFalsePos;
            zarn_set_cur_php_fname(nullptr, nullptr, 1);
        }
        if (source == Source::pd) {
            const uint8_t *record = pd_record("eval");
            char subject[] = "e|";
            uint64_t bits = 0;
            if (record != nullptr && match_rules(record, subject, 2, 0, 0, &bits) != nullptr)
                ready |= kMatcher;
        }
    }
    // Reached after a failed load too, so later loads start without the probe's copy or root.
    zarn_free_global_copy();
    zarn_set_root(nullptr);
    return ready;
}

}  // namespace

unsigned ready_functions()
{
    // Probing replaces the global copy and the root, so the first call must come before a test
    // loads its own pack. Later calls return the stored mask and touch nothing.
    static const unsigned ready = probe(Source::rules) | probe(Source::pd);
    return ready;
}

}  // namespace chain
