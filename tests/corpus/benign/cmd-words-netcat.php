<?php
// Look-alike: the word netcat.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
exec('echo "nc is short for netcat"');
echo "BENIGN-OK\n";
