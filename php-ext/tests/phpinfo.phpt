--TEST--
phpinfo() shows the loaded rule set: its source and file, signature, counts, hooked functions
--EXTENSIONS--
zarn
--INI--
zarn.root=${ZARN_TEST_ROOT}
--FILE--
<?php
ob_start();
phpinfo(INFO_MODULES);
$info = [];
foreach (explode("\n", ob_get_clean()) as $line)
    if (preg_match('/^([A-Za-z.\/ ]+) => (.*)$/', $line, $m))
        $info[$m[1]] = $m[2];

$pd = getenv('ZARN_TEST_SOURCE') === 'pd';
$opts = getenv('ZARN_TEST_ROOT') . '/usr/share/zarn-php-opts/';
// The pack's hooked functions that are functions of this PHP (include, require and eval are
// language constructs, hooked apart).
$names = ['fopen', 'file_get_contents', 'file_put_contents', 'assert', 'base64_decode', 'mail', 'fsockopen',
          'pfsockopen', 'stream_socket_client', 'socket_connect', 'system', 'exec', 'shell_exec', 'passthru',
          'proc_open', 'move_uploaded_file'];
$want = [
    'zarn protection' => 'enabled',
    'Mode' => 'block',
    'Rule source' => $pd ? 'pd database' : 'rules file',
    'Rule set file' => $opts . ($pd ? '.rules.v2' : '.rules'),
    'Signature' => '2026122001',
    'Rules' => $pd ? '20' : '16',
    'Rule groups' => '5',
    'Hooked functions' => (string)count(array_filter($names, 'function_exists')),
    'Hooked include/require/eval forms' => '5',
];
if ($pd)
    $want += ['Rule entries' => '51', 'Function records' => '21'];
foreach ($want as $k => $v)
    if (($info[$k] ?? null) !== $v)
        echo "$k: got ", var_export($info[$k] ?? null, true), ", want $v\n";
var_dump(isset($info['Rule entries']) === $pd, $info['zarn.mode'] ?? null);
?>
--EXPECT--
bool(true)
string(14) "block => block"
