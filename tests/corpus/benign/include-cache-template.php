<?php
// Look-alike: compiled template in a cache folder.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$W/wp-content/cache/page.php";
echo "BENIGN-OK\n";
