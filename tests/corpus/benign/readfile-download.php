<?php
// Look-alike: download script.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
ob_start(); readfile("$W/data/pages/start.txt"); ob_end_clean();
echo "BENIGN-OK\n";
