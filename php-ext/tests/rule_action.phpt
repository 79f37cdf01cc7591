--TEST--
Block mode: a rule the pack marks log-only logs its hit and lets the call run; the blocking rule before it still blocks
--EXTENSIONS--
zarn
--INI--
zarn.root=${ZARN_TEST_ROOT}
zarn.groups=1,2,3,4
error_log=${ZARN_TEST_LOGS}/rule_action.log
log_errors=1
sendmail_path=cat >/dev/null
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
// Rule 10006 logs every mail sent from PHP; its action is log-only, so a contact form's mail
// goes out. Rule 10005, before it, blocks mail from a script in an upload directory.
zt_try('mail from the site', function () { var_dump(mail('a@example.invalid', 'hello', 'text')); });
// The cache preloader's place: the pack exempts it from the request-start check, not from
// the mail rules.
$dir = zt_www() . '/site/wp-content/uploads/wpo-cache';
@mkdir($dir, 0777, true);
zt_write_php("$dir/preload.php", '<?php try { var_dump(mail("a@example.invalid", "x", "y")); } catch (ZarnBlockedError $e) { echo "blocked ", $e->getCode(), "\n"; }');
[$text, $status] = zt_php(zt_ini(['sendmail_path' => 'cat >/dev/null', 'error_log' => '/dev/null']), "$dir/preload.php");
echo "mail from an upload directory: $text";
zt_print_log();
?>
--EXPECT--
bool(true)
mail from the site: ran
mail from an upload directory: blocked 10005
zarn: logged rule 10006 (Mail sent from PHP) on mail() in T/rule_action.php [Common recognizer]
