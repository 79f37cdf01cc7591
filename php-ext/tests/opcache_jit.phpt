--TEST--
opcache's JIT, when asked for, is named at startup as turned off by the module's opcode handler
--EXTENSIONS--
zarn
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$script = zt_out() . '/jit-status.php';
file_put_contents("$script.txt", '<?php $s = opcache_get_status(false); echo "jit ", ($s["jit"]["enabled"] ?? false) ? "on" : "off", "\n";');
rename("$script.txt", $script);
$cases = [
    'JIT asked for' => ['opcache.jit' => 'tracing', 'opcache.jit_buffer_size' => '16M'],
    'JIT with no buffer' => ['opcache.jit' => 'tracing', 'opcache.jit_buffer_size' => '0'],
    'JIT disabled' => ['opcache.jit' => 'disable', 'opcache.jit_buffer_size' => '16M'],
];
foreach ($cases as $label => $jit) {
    $log = zt_out() . '/jit-' . md5($label) . '.log';
    [$text, $status] = zt_php(zt_ini(['zend_extension' => 'opcache', 'opcache.enable_cli' => '1', 'error_log' => $log] + $jit), $script);
    $said = preg_grep('/^zarn: .*JIT/', array_map(fn($l) => preg_replace('/^\[[^]]*\] /', '', $l), @file($log) ?: []));
    // PHP's own startup warning (which names no extension) may come first on the output.
    preg_match('/^jit \w+$/m', $text, $m);
    echo "$label: ", $m[0] ?? trim($text), "; ", $said ? implode(' | ', array_map('trim', $said)) : 'nothing said', "\n";
}
?>
--EXPECT--
JIT asked for: jit off; zarn: opcache's JIT is off (opcache.jit=tracing, opcache.jit_buffer_size=16M): this module sees include, require and eval through an opcode handler, which the JIT cannot run; opcache itself keeps caching scripts
JIT with no buffer: jit off; nothing said
JIT disabled: jit off; nothing said
