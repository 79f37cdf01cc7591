<?php
// Look-alike: rb open.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$W/wp-content/uploads/2026/12/stored.php", 'rb');
echo "BENIGN-OK\n";
