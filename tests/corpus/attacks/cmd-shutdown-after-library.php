<?php
// Attack: shutdown function after a library call.
// expect: 33001
// place: wp-content/cache/c-shutdown.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
require "$W/lib/util.php";
util_read();
register_shutdown_function('system', 'printf "ATTACK-%s\\n" RAN');
