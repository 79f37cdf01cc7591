<?php
// Look-alike: .inc file.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$W/lib/helper.inc";
echo "BENIGN-OK\n";
