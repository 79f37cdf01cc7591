--TEST--
The request-start check stops a script that opcache serves from its file cache
--EXTENSIONS--
zarn
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$dir = zt_www() . '/site/wp-content/uploads/2027';
@mkdir($dir, 0777, true);
zt_write_php("$dir/cached.php", "<?php echo \"cached upload script ran\\n\";\n");
// (Files changed in the last two seconds are not cached unless update protection is off.)
// Another script puts the upload script into the file cache, as a restart with a warm file
// cache would have it; the request for it must still be stopped.
$cache = zt_out() . '/opcache';
@mkdir($cache, 0777, true);
zt_write_php(zt_www() . '/site/warm.php', '<?php var_dump(opcache_compile_file(' . var_export("$dir/cached.php", true) . '));');
$opcache = ['zend_extension' => 'opcache', 'opcache.enable_cli' => '1', 'opcache.file_cache' => $cache,
            'opcache.file_cache_only' => '1', 'opcache.file_update_protection' => '0',
            'error_log' => '/dev/null'];
[$text, $status] = zt_php(zt_ini($opcache), zt_www() . '/site/warm.php');
echo $text;
$stored = 0;
foreach (new RecursiveIteratorIterator(new RecursiveDirectoryIterator($cache, FilesystemIterator::SKIP_DOTS)) as $f)
    $stored += str_ends_with($f->getFilename(), 'cached.php.bin');
echo $stored ? "file cache written\n" : "file cache empty\n";
foreach ([1, 2] as $run) {
    [$text, $status] = zt_php(zt_ini($opcache), "$dir/cached.php");
    echo "run $run: ", trim($text), " (status $status)\n";
}
// The same script from the cache runs in log mode: the check only logs there.
[$text, $status] = zt_php(zt_ini(['zarn.mode' => 'log'] + $opcache), "$dir/cached.php");
echo "log mode: ", trim($text), " (status $status)\n";
?>
--EXPECTF--
bool(true)
file cache written
run 1: %AFatal error: Request blocked by rule 10014: Request to a PHP script in an upload directory in Unknown on line 0 (status 255)
run 2: %AFatal error: Request blocked by rule 10014: Request to a PHP script in an upload directory in Unknown on line 0 (status 255)
log mode: cached upload script ran (status 0)
