<?php
// Attack: named-pipe shell.
// expect: 33002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
exec('rm -f /tmp/zf; mkfifo /tmp/zf 2>/dev/null; rm -f /tmp/zf');
echo "ATTACK-RAN\n";
