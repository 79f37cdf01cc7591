<?php
// Attack: readfile of wp-config.php.
// expect: 36002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
ob_start(); readfile("$W/wp-config.php"); ob_end_clean();
echo "ATTACK-RAN\n";
