<?php
// Look-alike: proc_open from application code.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$p = proc_open('ls > /dev/null', [], $pipes); proc_close($p);
echo "BENIGN-OK\n";
