<?php
// Look-alike: application file read through php://filter's rot13 twice.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "php://filter/read=string.rot13|string.rot13/resource=$W/lib/plain.php";
echo "BENIGN-OK\n";
