<?php
// Look-alike: real .phar archive.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "phar://$W/lib/tool.phar/run.php";
echo "BENIGN-OK\n";
