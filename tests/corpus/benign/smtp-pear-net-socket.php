<?php
// Look-alike: PEAR Net_Socket.
// place: vendor/pear/Net/Socket.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@fsockopen('tcp://127.0.0.1:25', -1, $e, $m, 1);
echo "BENIGN-OK\n";
