<?php
// Look-alike: body mentions -X.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
mail('a@example.org', 'Hello', 'run it with -X to trace');
echo "BENIGN-OK\n";
