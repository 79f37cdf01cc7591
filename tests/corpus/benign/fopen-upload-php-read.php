<?php
// Look-alike: read-only open of an uploaded PHP file.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = @fopen("$W/wp-content/uploads/2026/12/stored.php", 'r');
echo "BENIGN-OK\n";
