<?php
// Look-alike: contact form.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
mail('a@example.org', 'Hello', 'Body');
echo "BENIGN-OK\n";
