<?php
// Look-alike: converter command from application code.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
exec('echo convert in.png out.png');
echo "BENIGN-OK\n";
