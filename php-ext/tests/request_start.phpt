--TEST--
The request-start check stops a request for a script in an upload directory
--EXTENSIONS--
zarn
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$dir = zt_www() . '/site/wp-content/uploads/2026';
@mkdir($dir, 0777, true);
zt_write_php("$dir/shell.php", "<?php echo \"upload script ran\\n\";\n");
[$text, $status] = zt_php(zt_ini(['error_log' => '/dev/null']), "$dir/shell.php");
echo $text, "status $status\n";
[$text, $status] = zt_php(zt_ini(['zarn.mode' => 'log', 'error_log' => '/dev/null']), "$dir/shell.php");
echo $text, "status $status\n";
// Outside the upload directory the same script runs.
copy("$dir/shell.php", zt_www() . '/site/other.php');
[$text, $status] = zt_php(zt_ini(), zt_www() . '/site/other.php');
echo $text, "status $status\n";
?>
--EXPECTF--
%AFatal error: Request blocked by rule 10014: Request to a PHP script in an upload directory in Unknown on line 0
status 255
upload script ran
status 0
upload script ran
status 0
