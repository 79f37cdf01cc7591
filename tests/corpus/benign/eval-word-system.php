<?php
// Look-alike: the word system in a string.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$r = eval('return "the operating system, the file system";');
echo "BENIGN-OK\n";
