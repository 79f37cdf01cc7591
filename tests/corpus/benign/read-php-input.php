<?php
// Look-alike: reading the request body.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_get_contents('php://input');
echo "BENIGN-OK\n";
