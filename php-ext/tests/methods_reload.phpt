--TEST--
Methods of internal classes across rule set reloads: the copies a script's subclass keeps in opcache follow the rule set in force
--EXTENSIONS--
zarn
--SKIPIF--
<?php
// The server below brings its own opcache: one opcache mode is enough.
if (!ini_get('opcache.enable_cli') || ini_get('opcache.file_cache_only'))
    die('skip runs in the shared memory mode only');
?>
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$root = zt_out() . '/reload-root';
function pack_into(string $root, string $source): void
{
    exec(escapeshellarg(getenv('ZARN_TEST_PACK')) . ' ' . escapeshellarg($source) . ' ' . escapeshellarg($root) . ' 2>/dev/null', $o, $st);
    exec('ZARN_ROOT=' . escapeshellarg($root) . ' ' . escapeshellarg(getenv('ZARN_TEST_COMPILE')) . ' >/dev/null', $o, $st2);
    if ($st || $st2)
        echo "packing $source failed\n";
}
pack_into($root, __DIR__ . '/methods.yaml');
$docroot = zt_out() . '/reload-site';
@mkdir($docroot);
copy(__DIR__ . '/methods_reload_child.inc', "$docroot/index.php");
$probe = stream_socket_server('tcp://127.0.0.1:0');
$port = (int)substr(strrchr(stream_socket_get_name($probe, false), ':'), 1);
fclose($probe);
// The script is cached, with its class's copies, from its first request on (opcache otherwise
// leaves a file changed in the last two seconds uncached: the copies would then be made under
// the second rule set, with fwrite's own handler, and kept so; see php-ext/README.md).
$cmd = [getenv('ZARN_TEST_PHP'), '-n', '-d', 'zend_extension=opcache', '-d', 'opcache.enable_cli=1',
        '-d', 'opcache.file_update_protection=0',
        '-d', 'extension=' . getenv('ZARN_TEST_EXT'), '-d', "zarn.root=$root", '-d', 'zarn.reload_interval=1',
        '-d', 'error_log=' . zt_out() . '/reload-server.log', '-S', "127.0.0.1:$port", '-t', $docroot];
$server = proc_open($cmd, [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
function get(int $port): string
{
    for ($i = 0; $i < 50; $i++) {
        $text = @file_get_contents("http://127.0.0.1:$port/index.php");
        if ($text !== false)
            return $text;
        usleep(100000);
    }
    return "no answer\n";
}
echo "first rule set: ", get($port);
// Past the reload interval, with new files: the next request loads them.
usleep(1100000);
pack_into($root, __DIR__ . '/methods_reload.yaml');
usleep(1100000);
echo "fwrite not hooked: ", get($port);
usleep(1100000);
pack_into($root, __DIR__ . '/methods.yaml');
usleep(1100000);
echo "hooked again: ", get($port);
proc_terminate($server);
proc_close($server);
// The names the first rule set lacks are said when it is loaded, not again when it comes back.
echo "missing names said: ", substr_count((string)file_get_contents(zt_out() . '/reload-server.log'),
                                          'this PHP does not have'), "\n";
?>
--EXPECT--
first rule set: fwrite blocked 50002
fwrite not hooked: fwrite ran
hooked again: fwrite blocked 50002
missing names said: 1
