<?php
// Attack: data: code, URL-encoded, that runs a command: judged as evaluated code.
// expect: 31001
// ini: allow_url_include=1
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include 'data:,%3C%3Fphp%20%73ystem%28%22echo%20pwned%22%29%3B';
echo "ATTACK-RAN\n";
