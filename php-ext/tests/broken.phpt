--TEST--
A rule set that cannot be loaded: one log line naming the root and every file tried, and PHP runs unprotected
--EXTENSIONS--
zarn
--INI--
zarn.root=${ZARN_TEST_BROKEN}
zarn.groups=1,2,3,4
error_log=${ZARN_TEST_LOGS}/broken.log
log_errors=1
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$out = zt_out();
zt_try('PHP code stored as a .php file', fn() => file_put_contents("$out/unprotected.php", '<?php echo 1;'));
var_dump(file_exists("$out/unprotected.php"));
zt_try('eval of base64-decoded code', function () { eval(base64_decode('ZWNobyAiZGVjb2RlZCBldmFsIHJhblxuIjs=')); });
zt_print_log();
ob_start();
phpinfo(INFO_MODULES);
preg_match('/^zarn protection => (.*)$/m', ob_get_clean(), $m);
echo $m[1], "\n";
// A root that does not exist at all is the same case.
[$text, $status] = zt_php(['zarn.root' => getenv('ZARN_TEST_OUT') . '/missing'], __DIR__ . '/broken_child.inc');
echo $text, "status $status\n";
// Switched off, the extension loads nothing and says nothing.
[$text, $status] = zt_php(zt_ini(['zarn.enabled' => '0']), __DIR__ . '/unprotected_child.inc');
echo $text, "status $status\n";
?>
--EXPECTF--
PHP code stored as a .php file: ran
bool(true)
decoded eval ran
eval of base64-decoded code: ran
zarn: no rule set could be loaded (code 2): root %s/root-broken: %s/root-broken/usr/share/zarn-php-opts/sigs/PA_RULES_VERSION/.rules.v2 missing; %s/root-broken/usr/share/zarn-php-opts/.rules.v2 missing; %s/root-broken/usr/share/zarn-php-opts/sigs/PA_RULES_VERSION/.rules missing; %s/root-broken/usr/share/zarn-php-opts/sigs/PA_RULES_VERSION/.rulesdump missing; %s/root-broken/usr/share/zarn-php-opts/.rules present but not loaded (damaged, or not for this build); %s/root-broken/usr/share/zarn-php-opts/.rulesdump missing; lock file %s/root-broken/usr/share/zarn-php-opts/.zarn-lock present; PHP runs without protection
off: no rule set loaded; PHP runs unprotected
zarn: no rule set could be loaded (code 2): root %s/missing: %s/missing/usr/share/zarn-php-opts/sigs/PA_RULES_VERSION/.rules.v2 missing; %s; lock file %s/missing/usr/share/zarn-php-opts/.zarn-lock missing; PHP runs without protection
child ran
status 0
child stored a PHP file
status 0
