<?php
// Look-alike: ordinary environment variables.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
putenv('TZ=UTC');
putenv('LANG=C.UTF-8');
echo "BENIGN-OK\n";
