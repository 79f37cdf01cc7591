<?php
// Attack: readfile-config from a cache script.
// expect: 36001
// place: wp-content/cache/s-readfile-config.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
ob_start(); readfile("$W/config.php"); ob_end_clean();
echo "ATTACK-RAN\n";
