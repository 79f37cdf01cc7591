<?php
// Look-alike: a timeout of 25 seconds.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@fsockopen('127.0.0.1', 9, $e, $m, 25);
echo "BENIGN-OK\n";
