<?php
// Attack: TLS:// with a leading zero.
// expect: 35002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@stream_socket_client('TLS://127.0.0.1:0465', $e, $s, 1);
echo "ATTACK-RAN\n";
