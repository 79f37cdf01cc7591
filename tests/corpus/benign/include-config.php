<?php
// Look-alike: application includes its configuration.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$W/wp-config.php";
echo "BENIGN-OK\n";
