<?php
// Look-alike: application file.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$W/lib/plain.php";
echo "BENIGN-OK\n";
