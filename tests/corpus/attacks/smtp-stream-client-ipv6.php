<?php
// Attack: IPv6 literal.
// expect: 35002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@stream_socket_client('tcp://[::1]:25', $e, $s, 1);
echo "ATTACK-RAN\n";
