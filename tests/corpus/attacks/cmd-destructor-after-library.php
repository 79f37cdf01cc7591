<?php
// Attack: destructor at shutdown running a command, after a library call.
// expect: 33001
// place: wp-content/cache/c-destruct.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
require "$W/lib/util.php";
util_read();
$keep = new class { function __destruct() { system('printf "ATTACK-%s\n" RAN'); } };
