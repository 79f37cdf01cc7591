<?php
// Look-alike: a code folder named cache, requested.
// place: includes/cache/LinkCache.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$W/data/pages/start.txt", 'r');
echo "BENIGN-OK\n";
