<?php
// Look-alike: -f sender.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
mail('a@example.org', 'Hello', 'Body', '', '-fnoreply@example.org');
echo "BENIGN-OK\n";
