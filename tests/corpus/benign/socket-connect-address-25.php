<?php
// Look-alike: an address starting with 25.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$s = socket_create(AF_INET, SOCK_DGRAM, SOL_UDP);
socket_connect($s, '25.0.0.1', 9);
echo "BENIGN-OK\n";
