<?php
// Look-alike: a code folder named images, requested.
// place: lib/images/fileicons/index.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$l = glob(__DIR__ . '/*');
echo "BENIGN-OK\n";
