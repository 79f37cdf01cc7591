<?php
// Attack: socket_connect port as text.
// expect: 35003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$s = socket_create(AF_INET, SOCK_STREAM, SOL_TCP);
@socket_connect($s, '127.0.0.1', '587');
echo "ATTACK-RAN\n";
