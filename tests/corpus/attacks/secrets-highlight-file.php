<?php
// Attack: highlight_file.
// expect: 36002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
ob_start(); highlight_file("$W/wp-config.php"); ob_end_clean();
echo "ATTACK-RAN\n";
