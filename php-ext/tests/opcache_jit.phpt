--TEST--
opcache's JIT stays on with the module loaded, and JIT-compiled code is judged as interpreted code is
--EXTENSIONS--
zarn
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$script = zt_out() . '/jit-calls.php';
$marked = var_export(zt_marked(), true);
$plain = var_export(zt_plain(), true);
// The loop runs often enough for the tracing JIT to compile it; the function JIT compiles
// everything when the script loads.
zt_write_php($script, <<<PHP
<?php
function attempt(array &\$seen, string \$label, callable \$f): void {
    try { \$f(); \$seen[\$label]['ran'] = true; }
    catch (ZarnBlockedError \$e) { \$seen[\$label]['blocked ' . \$e->getCode()] = true; }
}
\$seen = [];
for (\$i = 0; \$i < 300; \$i++) {
    attempt(\$seen, 'eval of decoded text', function () { eval(base64_decode('cmV0dXJuIDE7')); });
    attempt(\$seen, 'plain eval', function () { eval('return 1;'); });
    attempt(\$seen, 'include of a marked file', function () { ob_start(); try { include $marked; } finally { ob_end_clean(); } });
    attempt(\$seen, 'include of a plain file', function () { ob_start(); include $plain; ob_end_clean(); });
}
\$s = opcache_get_status(false);
echo 'jit ', (\$s['jit']['enabled'] ?? false) && (\$s['jit']['on'] ?? false) ? 'on' : 'off', "\\n";
foreach (\$seen as \$label => \$what)
    echo "\$label: ", implode(', ', array_keys(\$what)), "\\n";
PHP);
foreach (['function JIT, all compiled at load' => '1205', 'tracing JIT' => 'tracing'] as $label => $jit) {
    $log = zt_out() . '/jit-' . md5($label) . '.log';
    [$text, $status] = zt_php(zt_ini(['zend_extension' => 'opcache', 'opcache.enable_cli' => '1', 'opcache.jit' => $jit,
                                      'opcache.jit_buffer_size' => '16M', 'error_log' => $log]), $script);
    echo "== $label (status $status)\n", $text;
    foreach (@file($log) ?: [] as $line)
        if (preg_match('/\bJIT\b/', $line))  // any word of PHP or the module about the JIT
            echo $line;
}
?>
--EXPECT--
== function JIT, all compiled at load (status 0)
jit on
eval of decoded text: blocked 10003
plain eval: ran
include of a marked file: blocked 10012
include of a plain file: ran
== tracing JIT (status 0)
jit on
eval of decoded text: blocked 10003
plain eval: ran
include of a marked file: blocked 10012
include of a plain file: ran
