--TEST--
Ordinary scripts print with the extension what they print without it
--EXTENSIONS--
zarn
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$dir = zt_out() . '/app';
@mkdir($dir);
zt_write_php("$dir/lib.php", <<<'PHP'
<?php
function render(array $rows): string {
    $html = '';
    foreach ($rows as $k => $v)
        $html .= sprintf("<li>%s=%s</li>", htmlspecialchars((string)$k), htmlspecialchars((string)$v));
    return "<ul>$html</ul>";
}
PHP);
zt_write_php("$dir/main.php", <<<'PHP'
<?php
require __DIR__ . '/lib.php';
include_once __DIR__ . '/lib.php';
$data = ['a' => 1, 'b' => 2.5, 'c' => 'x<y', 'd' => true];
echo render($data), "\n";
$f = fopen(__FILE__, 'r');
echo strlen(fread($f, 10)), "\n";
fclose($f);
echo md5(file_get_contents(__DIR__ . '/lib.php')), "\n";
file_put_contents(__DIR__ . '/data.txt', json_encode($data));
echo file_get_contents(__DIR__ . '/data.txt'), "\n";
eval('echo "eval: ", 6 * 7, "\n";');
echo base64_decode(base64_encode("round trip")), "\n";
echo is_file(__DIR__ . '/missing.php') ? "yes" : "no", "\n";
var_dump(@fopen(__DIR__ . '/missing.php', 'r'));
echo str_repeat('=', 3), " done\n";
PHP);
[$bare, $s1] = zt_php(null, "$dir/main.php");
[$with, $s2] = zt_php(zt_ini(), "$dir/main.php");
echo $bare;
var_dump($bare === $with, $s1, $s2);
?>
--EXPECTF--
<ul><li>a=1</li><li>b=2.5</li><li>c=x&lt;y</li><li>d=1</li></ul>
10
%x
{"a":1,"b":2.5,"c":"x<y","d":true}
eval: 42
round trip
no
bool(false)
=== done
bool(true)
int(0)
int(0)
