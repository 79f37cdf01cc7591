<?php
// Look-alike: output callback of an application script that included a cached template.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$c = "$W/wp-content/cache/ob-" . getmypid() . ".php";
file_put_contents($c, "<?php return strlen(file_get_contents(__FILE__));");
include $c;
unlink($c);
ob_start('passthru');
echo 'printf "BENIGN-%s\n" OK >&2';
