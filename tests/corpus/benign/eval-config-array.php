<?php
// Look-alike: configuration array.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$c = eval('return ["a" => 1, "b" => [2, 3]];');
echo "BENIGN-OK\n";
