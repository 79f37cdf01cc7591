<?php
// Look-alike: an unrelated decode before a legitimate eval.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$img = base64_decode('aGVsbG8=');
$v = eval('return 1 + 1;');
echo "BENIGN-OK\n";
