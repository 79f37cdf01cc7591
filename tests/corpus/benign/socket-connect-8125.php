<?php
// Look-alike: socket_connect to 8125.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$s = socket_create(AF_INET, SOCK_DGRAM, SOL_UDP);
socket_connect($s, '127.0.0.1', 8125);
echo "BENIGN-OK\n";
