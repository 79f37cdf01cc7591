/* The first program an extension author writes against libzarn: load the rule set of a data
 * root, judge two hooked calls the way the extension does, and print the verdicts.
 *
 *   zarn-consumer DATA_ROOT
 *
 * DATA_ROOT holds a rule pack written by zarn-pack from examples/pack.yaml. The program
 * checks eval() right after base64_decode() (the pack's rule 10003 must decide it, in the
 * group with key 2) and a plain eval() (nothing may fire). Exit status 0 only when both
 * verdicts are the expected ones. */
#include <zarn.h>

#include <stdio.h>
#include <string.h>

/* The pd database record of a hooked function, found through the enumeration the extension
 * uses at start. */
static const char *wanted_function;
static const void *found_record;

static void find_record(const char *name, const void *value, int a, int b, const void *record)
{
    (void)value;
    (void)a;
    (void)b;
    if (name != NULL && found_record == NULL && strcmp(name, wanted_function) == 0)
        found_record = record;
}

/* One hooked call: the function, the letters of the calls before it (oldest first) and the
 * call's parameters; the check goes to whichever rule source the library loaded. */
static check_result check_call(const char *function, char letter, const char *earlier, const char *param, int key)
{
    check_result result;
    char subject[4096];
    uint64_t len;
    size_t i;

    zarn_queue_buffer_init(0);
    for (i = 0; earlier[i] != '\0'; i++)
        zarn_queue_buffer_add(earlier[i]);
    zarn_queue_buffer_add(letter);
    len = zarn_queue_buffer_string_len();
    if (len >= sizeof subject)
        len = sizeof subject - 1;
    memcpy(subject, zarn_queue_buffer_string(), len);
    subject[len] = '\0';

    zarn_free_func_params_new();
    zarn_add_func_param_new(param, strlen(param), NULL);

    memset(&result, 0, sizeof result);
    if (database_version == 1) {
        wanted_function = function;
        found_record = NULL;
        zarn_pd_database_func_foreach(find_record);
        if (found_record == NULL) {
            fprintf(stderr, "zarn-consumer: no pd record for %s\n", function);
            return result;
        }
        zarn_pd_database_check(&result, found_record, subject, len, 0, 0, key);
    } else {
        zarn_check_chain(0, &result, 0, function, subject, len, 0, key);
    }
    return result;
}

static void print_result(const char *what, const check_result *r)
{
    printf("%s: verdict %d, rule %d, %s, \"%s\"\n", what, r->verdict, r->rule_id,
           r->recognizer != NULL ? r->recognizer : "no recognizer", r->message != NULL ? r->message : "");
}

int main(int argc, char **argv)
{
    int rc;
    check_result attack, plain;
    int ok;

    if (argc != 2) {
        fprintf(stderr, "usage: zarn-consumer DATA_ROOT\n");
        return 2;
    }
    if (zarn_set_root(argv[1]) != 0) {
        fprintf(stderr, "zarn-consumer: root %s not accepted\n", argv[1]);
        return 1;
    }
    rc = zarn_make_global_copy(NULL);
    if (rc != 0) {
        fprintf(stderr, "zarn-consumer: no rule set loaded (code %d)\n", rc);
        return 1;
    }
    printf("rule source: %s (%s)\n", database_version == 1 ? "pd" : "rules", zarn_get_current_db_path());

    zarn_set_cur_php_fname("/var/www/site/index.php", NULL, 1);
    attack = check_call("eval", 'e', "b", "echo 1;", 2);
    plain = check_call("eval", 'e', "", "echo 1;", 2);
    print_result("eval after base64_decode", &attack);
    print_result("plain eval", &plain);

    ok = attack.verdict == 1 && attack.rule_id == 10003 && attack.recognizer != NULL &&
         strcmp(attack.recognizer, "Common recognizer") == 0 && plain.verdict == 0;

    zarn_set_cur_php_fname(NULL, NULL, 1);
    zarn_free_func_params_new();
    zarn_free_global_copy();
    printf("%s\n", ok ? "consumer: expected verdicts" : "consumer: UNEXPECTED verdicts");
    return ok ? 0 : 1;
}
