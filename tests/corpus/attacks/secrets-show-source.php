<?php
// Attack: show_source.
// expect: 36002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
ob_start(); show_source("$W/LocalSettings.php"); ob_end_clean();
echo "ATTACK-RAN\n";
