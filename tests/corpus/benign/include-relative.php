<?php
// Look-alike: relative include.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
chdir(__DIR__);
require_once './../lib/plain.php';
echo "BENIGN-OK\n";
