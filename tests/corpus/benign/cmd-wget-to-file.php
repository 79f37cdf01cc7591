<?php
// Look-alike: download into a file.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
exec('wget -q -O "$O/dl" http://127.0.0.1:9/x 2>/dev/null');
echo "BENIGN-OK\n";
