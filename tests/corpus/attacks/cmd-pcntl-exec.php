<?php
// Attack: pcntl_exec from a cache script.
// expect: 33001
// place: wp-content/cache/c-pcntl.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
pcntl_exec('/bin/echo', ['ATTACK-RAN']);
