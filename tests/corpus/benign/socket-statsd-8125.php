<?php
// Look-alike: StatsD client on 8125.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$s = fsockopen('udp://127.0.0.1', 8125, $e, $m, 1);
echo "BENIGN-OK\n";
