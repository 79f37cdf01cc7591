<?php
// Look-alike: port 250.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@stream_socket_client('tcp://127.0.0.1:250', $e, $m, 1);
echo "BENIGN-OK\n";
